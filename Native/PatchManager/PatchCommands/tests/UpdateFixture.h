// What the update core library's tests share: the host's set-up of the
// library (critical sections, log path), a product home in the registry,
// and the update manager folder, which is this test program's own folder.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CoreFuncsHostServices.h"
#include "Files.h"
#include "HostAccounts.h"
#include "PatchCommandsGlobals.h"
#include "PatchLog.h"
#include "PatchSettings.h"
#include "Registry.h"
#include "ShellCommands.h"
#include "TestSupport.h"
#include "Text.h"

namespace patch_test {

inline constexpr const wchar_t* kRootKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane";
inline constexpr const wchar_t* kHome = L"C:\\ZQ\\";

// The update manager folder as a host path, with its trailing separator.
inline std::string KroHost() { return nox_test::ProgramFolder() + "/"; }
inline std::string SettingsHost() { return KroHost() + "PMSettings.INI"; }
inline std::wstring Wide(const std::string& s) { return plat::FromUtf8(s); }

inline void SetRegistryText(const std::wstring& key, const wchar_t* name, const wchar_t* value) {
    plat::RegKey k;
    ASSERT_EQ(0, k.Create(HKEY_LOCAL_MACHINE, key));
    if (value)
        ASSERT_EQ(0, plat::RegSetString(k.get(), name, value));
    else
        RegDeleteValueW(k.get(), name);
}

// The host path of a path below the product home.
inline std::string HomeHost(const std::wstring& below) {
    std::string host;
    EXPECT_EQ(0u, plat::MapPath(std::wstring(kHome) + below, &host));
    return host;
}

// The text of a UTF-16LE file as the outside tool iconv reads it; empty when
// it cannot (the tool is part of every Debian system).
inline std::string Iconv(const std::string& hostPath) {
    return nox_test::CommandOutput("iconv -f UTF-16LE -t UTF-8 '" + hostPath + "' 2>/dev/null");
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The stored account, written as the setup writes it: the password's UTF-16
// bytes in the engine's data cipher.
inline void StoreAdminAccount(const wchar_t* account, const std::wstring& password, bool damage = false) {
    plat::RegKey key;
    ASSERT_EQ(0, key.Create(HKEY_LOCAL_MACHINE, kRootKey));
    ASSERT_EQ(0, plat::RegSetString(key.get(), L"AdminUser", account));
    std::string bytes = plat::ToUtf16LeBytes(password);
    DWORD length = static_cast<DWORD>(bytes.size());
    DWORD needed = length;
    (void)QxEncryptData(nullptr, &needed, 0);  // asks for the blob's size
    std::vector<BYTE> blob(std::max<size_t>(needed, length + 128 + 32));
    std::memcpy(blob.data(), bytes.data(), bytes.size());
    ASSERT_EQ(0, QxEncryptData(blob.data(), &length, static_cast<DWORD>(blob.size())));
    if (damage) blob[length - 1] ^= 0x5A;
    ASSERT_EQ(0, plat::RegSetBinary(key.get(), L"AdminPassword", blob.data(), length));
}

// A host account of the case's own (an administrator) stored as the admin
// account the update core's connections run under.
inline void StoreHostAdmin(std::unique_ptr<nox_test::HostAccount>* account, const char* name, const char* password) {
    *account = std::make_unique<nox_test::HostAccount>(name, password, true);
    ASSERT_TRUE((*account)->ok());
    StoreAdminAccount((*account)->wname().c_str(), plat::FromUtf8(password));
}

// A folder of the case's own that every account may write: the update core
// downloads into it under the stored account.
inline std::string SharedUpdatesFolder() {
    const std::string folder = nox_test::MakeTempFolder("updates");
    ::chmod(folder.c_str(), 0777);
    return folder;
}

// Each case starts with a product home, an empty log, no settings file and
// the process state at its values of load.
class UpdateCore : public ::testing::Test {
protected:
    void SetUp() override {
        SetRegistryText(kRootKey, L"Path", kHome);
        ASSERT_EQ(0u, plat::CreateDirectoryTree(std::wstring(kHome) + L"Logs"));
        ASSERT_EQ(1, GetNPMLogPath(gszNPMLogPath));
        ClearLogs();
        (void)std::remove(SettingsHost().c_str());
        g_IsLOG = 1;
        SetManagedByVantor(0);
        gszCurrentProduct[0] = L'\0';
    }
    void TearDown() override {
        (void)std::remove(SettingsHost().c_str());
        (void)std::remove((KroHost() + "PMClient.xml").c_str());
        for (const char* folder : {"Common", "Rep"}) (void)::rmdir((KroHost() + folder).c_str());
    }
    static void ClearLogs() {
        std::vector<plat::DirEntry> entries;
        (void)plat::Fs().List(std::wstring(kHome) + L"Logs", &entries);
        for (const auto& e : entries) (void)plat::Fs().Delete(std::wstring(kHome) + L"Logs\\" + e.name);
    }
    static void WriteSettings(const std::string& text) { nox_test::WriteHostFile(SettingsHost(), text); }
    static std::string LogHost() { return HomeHost(L"Logs\\Updates.Log"); }
    static std::string LogText() { return Iconv(LogHost()); }
};

}  // namespace patch_test
