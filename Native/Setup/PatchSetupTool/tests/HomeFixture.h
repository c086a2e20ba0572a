// What the utility's tests share: a test installation folder (the suite
// key's `Path`) with its Logs, bin and update manager folders, CoreApi linked
// into bin as the installation has it, and the utility's log read back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Registry.h"
#include "ServiceControl.h"
#include "TestSupport.h"
#include "Text.h"
#include "UpdateRoad.h"
#include "UpdateSettings.h"
#include "UpdateToolsBase.h"

namespace patchsetup_test {

// A wait clock over a scripted one whose sleeps also take some real time (at
// most capMs each): programs the road starts get their start-up time, and
// what the road waits for lasts long enough to be seen.
class PacedClock : public plat::IWaitClock {
public:
    PacedClock(plat::IWaitClock& inner, DWORD capMs) : inner_(inner), capMs_(capMs) {}
    DWORD Ticks() override { return inner_.Ticks(); }
    void Sleep(DWORD ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms < capMs_ ? ms : capMs_));
        inner_.Sleep(ms);
    }

private:
    plat::IWaitClock& inner_;
    DWORD capMs_;
};

// A proxy with authentication.
inline patchsetup::UpdateSettings Proxy(const wchar_t* server, uint16_t port, const wchar_t* password) {
    patchsetup::UpdateSettings s;
    s.useProxy = s.proxyRequireAuth = true;
    s.proxyServer = server;
    s.proxyPort = port;
    s.proxyUserName = L"nxproxy";
    s.proxyPassword.Assign(password);
    return s;
}

class Home : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, updt::kSuiteKey);
        host_ = nox_test::MakeTempFolder("home");
        home_ = plat::FromUtf8(host_) + L"\\";
        plat::RegKey suite;
        ASSERT_EQ(suite.Create(HKEY_LOCAL_MACHINE, updt::kSuiteKey), 0);
        ASSERT_EQ(plat::RegSetString(suite.get(), L"Path", home_), 0);
        for (const char* folder : {"/Logs", "/bin", "/Update Manager/QorApp"})
            std::filesystem::create_directories(host_ + folder);
        ASSERT_EQ(0, ::symlink(NOX_CORE_API, (host_ + "/bin/libCoreApi.so").c_str()));
        updt::SetLogPath(home_ + L"Logs\\SetupKROUtility.log");
        // The road ends its update manager by program name: a name of this
        // test's own, so that no other process of the machine is touched.
        saved_ = patchsetup::Road();
        const std::wstring tag = std::to_wstring(::getpid());
        patchsetup::Road().managerImage = L"UpdSvc" + tag;
        patchsetup::Road().manager = {L"\\\\.\\PIPE\\road-" + tag, L"Global\\road-running-" + tag,
                                      L"Global\\road-busy-" + tag};
        patchsetup::Road().readTimeoutMs = 5000;
    }
    void TearDown() override {
        patchsetup::Road() = saved_;
        updt::SetLogPath(L"");
    }
    std::string Log() const {
        const std::string bytes = nox_test::ReadHostFile(host_ + "/Logs/SetupKROUtility.log");
        return bytes.size() < 2 ? "" : plat::ToUtf8(plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2));
    }
    void ClearLog() const { std::filesystem::remove(host_ + "/Logs/SetupKROUtility.log"); }
    // The web server's Version as its setup writes it: the product version of the requests.
    static void SetVersion(const std::wstring& version, DWORD type = REG_SZ) {
        plat::RegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, patchsetup::kWebServerKey), 0);
        ASSERT_EQ(plat::RegSetString(key.get(), L"Version", version, type), 0);
    }
    plat::RegKey Install(int bit) const {
        std::wstring path;
        EXPECT_TRUE(updt::GetProductKeyPath(bit, &path));
        plat::RegKey key;
        EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, path), 0);
        return key;
    }
    std::string SettingsHost() const { return host_ + "/Update Manager/QorApp/PMSettings.INI"; }
    std::string AgentSettingsHost() const { return host_ + "/Update Manager/NoxPMSettings.INI"; }
    std::string host_;
    std::wstring home_;
    patchsetup::RoadNames saved_;
};

}  // namespace patchsetup_test
