// The install commander's run around the product loop: its registration,
// its result, the end of the chain (the finish event or the service start)
// and the update-install mutex.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "Files.h"
#include "KernelObjects.h"
#include "Registry.h"
#include "ScriptedServices.h"
#include "SignedImages.h"
#include "TestSupport.h"
#include "Text.h"
#include "UpdateCommander.h"
#include "UpdateToolsBase.h"

namespace {

using namespace updt;

class CommanderTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSuiteKey);
        host_ = nox_test::MakeTempFolder("commander");
        home_ = plat::FromUtf8(host_) + L"\\";
        ASSERT_EQ(suite_.Create(HKEY_LOCAL_MACHINE, kSuiteKey), 0);
        ASSERT_EQ(plat::RegSetString(suite_.get(), L"Path", home_), 0);
        ASSERT_EQ(plat::CreateDirectoryTree(home_ + L"Logs"), 0u);
    }
    void TearDown() override { SetLogPath(L""); }
    std::wstring Value(const wchar_t* key, const wchar_t* name) {
        plat::RegKey k;
        std::wstring v;
        if (k.Open(HKEY_LOCAL_MACHINE, key) != 0 || plat::RegGetString(k.get(), name, &v) != 0) return L"<none>";
        return v;
    }
    plat::RegKey Install(int bit) {
        std::wstring path;
        EXPECT_TRUE(GetProductKeyPath(bit, &path));
        plat::RegKey key;
        EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, path), 0);
        return key;
    }
    std::string Log() const {
        const std::string bytes = nox_test::ReadHostFile(host_ + "/Logs/UpdateInstaller.log");
        return bytes.size() < 2 ? "" : plat::ToUtf8(plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2));
    }
    std::string host_;
    std::wstring home_;
    plat::RegKey suite_;
};

TEST_F(CommanderTest, NothingPendingStartsTheStoppedService) {
    plat::testing::ScopedServices services;
    plat::testing::ScriptedService svc;
    svc.pendingMs = 2000;
    services.backend.Add(kVantorService, svc);
    plat::RegKey common = Install(kProductCommon);
    plat::RegKey pyx = Install(kProductPyx);
    ASSERT_EQ(plat::RegSetString(pyx.get(), L"RestartServiceAfterUpdate", L"False"), 0);

    EXPECT_EQ(RunUpdateCommander(), 0);
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCmd"), home_ + L"Update Manager\\QorApp\\UpdateInstaller.exe");
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCommanderExitCode"), L"0");
    std::wstring path;
    GetProductKeyPath(kProductPyx, &path);
    EXPECT_EQ(Value(path.c_str(), L"RestartServiceAfterUpdate"), L"True");
    GetProductKeyPath(kProductCommon, &path);
    EXPECT_EQ(Value(path.c_str(), L"RestartServiceAfterUpdate"), L"True");
    EXPECT_EQ(services.backend.Find(kVantorService)->starts, 1);
    const std::string log = Log();
    for (const char* line :
         {"  [2]:  ********************************UpdateInstaller begins"
          "*********************************\r\n",
          "[2]:  Status.xml does not exist, skip product 1\r\n", "[2]:  Status.xml does not exist, skip product 4\r\n",
          "[2]:  All patches are installed.\r\n", "[2]:  vantor service is not running.\r\n",
          "[2]:  Start VANTOR service.\r\n", "[2]:  UpdateInstaller end with 0\r\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(log.find("product 2"), std::string::npos);  // not installed: passed over quietly
}

TEST_F(CommanderTest, RunningServiceGetsTheFinishEvent) {
    plat::testing::ScopedServices services;
    plat::testing::ScriptedService svc;
    svc.state = SERVICE_RUNNING;
    services.backend.Add(kVantorService, svc);
    std::unique_ptr<plat::NamedEvent> listener;
    ASSERT_EQ(plat::NamedEvent::Create(kPatchFinishEvent, false, false, &listener), 0u);
    EXPECT_EQ(RunUpdateCommander(), 0);
    EXPECT_EQ(listener->Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(listener->Wait(0), WAIT_TIMEOUT);  // auto-reset
    EXPECT_EQ(services.backend.Find(kVantorService)->starts, 0);
    EXPECT_NE(Log().find("[2]:  fire patch install finish event\r\n"), std::string::npos);
}

TEST_F(CommanderTest, MissingServiceIsLoggedAndTheRunSucceeds) {
    plat::testing::ScopedServices services;
    EXPECT_EQ(RunUpdateCommander(), 0);
    EXPECT_NE(Log().find("[1]:  Fail to start VANTOR service, ec=1060\r\n"), std::string::npos);
}

TEST_F(CommanderTest, WithoutTheInstallationFolderNothingBareIsRegistered) {
    plat::RegKey common = Install(kProductCommon);
    ASSERT_EQ(plat::RegSetString(common.get(), L"RestartServiceAfterUpdate", L"False"), 0);
    ASSERT_EQ(RegDeleteValueW(suite_.get(), L"Path"), 0);
    EXPECT_EQ(RunUpdateCommander(), -1);
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCmd"), L"<none>");
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCommanderExitCode"), L"-1");
    // A failure before the product loop marks bit 1.
    std::wstring path;
    GetProductKeyPath(kProductCommon, &path);
    EXPECT_EQ(Value(path.c_str(), L"RestartServiceAfterUpdate"), L"True");
}

TEST_F(CommanderTest, AbandonedMutexFailsTheRunAndIsReleased) {
    plat::testing::ScopedServices services;
    // A handle kept open here keeps the mutex alive past its owner's death.
    std::unique_ptr<plat::NamedMutex> keep;
    ASSERT_EQ(plat::NamedMutex::Create(kUpdateInstallMutex, false, &keep), 0u);
    const pid_t child = nox_test::RunInChild([] {
        std::unique_ptr<plat::NamedMutex> m;
        if (plat::NamedMutex::Open(kUpdateInstallMutex, &m) != 0 || m->Wait(0) != WAIT_OBJECT_0) return 1;
        _exit(0);  // dies holding it
    });
    ASSERT_EQ(nox_test::WaitChild(child), 0);
    EXPECT_EQ(RunUpdateCommander(), -1);
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCommanderExitCode"), L"-1");
    // Released: the next run owns it plainly.
    EXPECT_EQ(RunUpdateCommander(), 0);
}

TEST_F(CommanderTest, TheProgramExitsWith255OnFailure) {
    ASSERT_EQ(RegDeleteValueW(suite_.get(), L"Path"), 0);
    EXPECT_EQ(nox_test::RunProgram({NOX_UPDATEINSTALLER, "ignored", "/x"}), 255);
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCommanderExitCode"), L"-1");
}

}  // namespace
