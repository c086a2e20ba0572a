// The install commander's run around the product loop: its registration,
// its result, the end of the chain (the finish event or the service start)
// and the update-install mutex.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Files.h"
#include "KernelObjects.h"
#include "ProcessStart.h"
#include "ProductKeys.h"
#include "Registry.h"
#include "ScriptedServices.h"
#include "SignedImages.h"
#include "TestSupport.h"
#include "Text.h"
#include "UpdateCommander.h"
#include "UpdateToolsBase.h"

namespace {

using namespace updt;

// Each test gets its own temporary folder as the installation home, entered as the suite key's
// Path, so that status files, log and programs land there. Most tests call RunUpdateCommander in
// this process and then read its traces through Value and Log; a few start the built program
// instead.
class CommanderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tree goes first, so that no value under the suite key left by an earlier test can
        // satisfy or spoil an expectation.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSuiteKey);
        host_ = nox_test::MakeTempFolder("commander");
        home_ = plat::FromUtf8(host_) + L"\\";
        ASSERT_EQ(suite_.Create(HKEY_LOCAL_MACHINE, kSuiteKey), 0);
        ASSERT_EQ(plat::RegSetString(suite_.get(), L"Path", home_), 0);
        ASSERT_EQ(plat::CreateDirectoryTree(home_ + L"Logs"), 0u);
    }
    // Clears the log path, so that this test's folder does not stay the log's target once the test
    // is over.
    void TearDown() override { SetLogPath(L""); }
    std::wstring Value(const wchar_t* key, const wchar_t* name) {
        plat::RegKey k;
        std::wstring v;
        if (k.Open(HKEY_LOCAL_MACHINE, key) != 0 || plat::RegGetString(k.get(), name, &v) != 0) return L"<none>";
        return v;
    }
    plat::RegKey Install(int bit) { return updt_test::CreateProductKey(bit); }
    // The log is UTF-16LE behind a two-byte mark. The mark is skipped and the rest turned into
    // UTF-8, so that tests can search it with narrow strings. Fewer than two bytes count as an
    // empty log.
    std::string Log() const {
        const std::string bytes = nox_test::ReadHostFile(host_ + "/Logs/UpdateInstaller.log");
        return bytes.size() < 2 ? "" : plat::ToUtf8(plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2));
    }
    // The update core writes the product's status file, as after a download.
    void Download(const char* folder, const char* id, int version, const std::string& package, int available = 1,
                  int downloaded = 1) {
        const std::string qorApp = host_ + "/Update Manager/QorApp";
        // The writer has to run from QorApp, because its status files go beside the running
        // program. It is copied by the first call in a test, and later calls reuse the copy.
        if (!std::filesystem::exists(qorApp + "/StatusWriter")) {
            std::filesystem::create_directories(qorApp);
            std::filesystem::copy_file(NOX_STATUSWRITER, qorApp + "/StatusWriter");
            // The copy finds the update core library where it was built.
            ::setenv("LD_LIBRARY_PATH", std::filesystem::path(NOX_STATUSWRITER).parent_path().c_str(), 1);
        }
        std::filesystem::create_directories(qorApp + "/" + folder);
        // One package record makes argc 8: the program, the folder, the product name and five
        // package fields. That meets the writer's check, as (8 - 3) % 5 is 0.
        ASSERT_EQ(
            nox_test::RunProgram({qorApp + "/StatusWriter", folder, "ZQ Lumeno Vantor", id, std::to_string(version),
                                  package, std::to_string(available), std::to_string(downloaded)}),
            0);
        ASSERT_TRUE(std::filesystem::exists(qorApp + "/" + folder + "/Status.xml"));
    }
    // The same folder in two forms: host_ is UTF-8 without a closing slash, for file access from
    // the test, and home_ is wide with a closing backslash, as the registry holds it.
    std::string host_;
    std::wstring home_;
    // Stays open for the whole test, so that a test can take Path away again through it.
    plat::RegKey suite_;
};

TEST_F(CommanderTest, NothingPendingStartsTheStoppedService) {
    plat::testing::ScopedServices services;
    plat::testing::ScriptedService svc;
    svc.pendingMs = 2000;
    services.backend.Add(kVantorService, svc);
    plat::RegKey common = Install(kProductCommon);
    plat::RegKey pyx = Install(kProductPyx);
    // Starts as "False", so that the "True" expected below can only come from the run.
    ASSERT_EQ(plat::RegSetString(pyx.get(), L"RestartServiceAfterUpdate", L"False"), 0);

    EXPECT_EQ(RunUpdateCommander(), 0);
    // The whole path stands in quotes, since the blank in "Update Manager" would otherwise split
    // the command line.
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCmd"), L"\"" + home_ + L"Update Manager\\QorApp\\UpdateInstaller.exe\"");
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCommanderExitCode"), L"0");
    std::wstring path;
    GetProductKeyPath(kProductPyx, &path);
    EXPECT_EQ(Value(path.c_str(), L"RestartServiceAfterUpdate"), L"True");
    GetProductKeyPath(kProductCommon, &path);
    EXPECT_EQ(Value(path.c_str(), L"RestartServiceAfterUpdate"), L"True");
    EXPECT_EQ(services.backend.Find(kVantorService)->starts, 1);
    const std::string log = Log();
    // Each line is looked up on its own, so the order of the lines is not checked. Products 1 and
    // 4 are the two installed above; they have no status file, which counts as nothing to do and
    // not as a failure.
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

TEST_F(CommanderTest, TheRegisteredCommandStartsTheCommander) {
    // Registers the command alone, without a commander run, so that the text stored in UpdateCmd
    // is what gets tested.
    ASSERT_EQ(RegisterUpdateCommand(), 0);
    // The installed commander (the host's program name has no ".exe").
    const std::string installed = host_ + "/Update Manager/QorApp/UpdateInstaller";
    std::filesystem::create_directories(host_ + "/Update Manager/QorApp");
    // A script takes the commander's place and leaves a file beside itself, which proves that the
    // registered path led to this very program.
    nox_test::WriteHostFile(installed, "#!/bin/sh\necho started > \"$0.ran\"\n");
    std::filesystem::permissions(installed, std::filesystem::perms::owner_all);
    DWORD pid = 0;
    ASSERT_EQ(plat::StartCommandLine(Value(kUpdateManagerKey, L"UpdateCmd"), L"", &pid), 0u);
    // Preset to 1, so that a wait that never fills in the code cannot pass for a clean exit.
    DWORD code = 1;
    ASSERT_EQ(plat::WaitProcess(pid, &code), 0u);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(nox_test::ReadHostFile(installed + ".ran"), "started\n");
}

TEST_F(CommanderTest, RunningServiceGetsTheFinishEvent) {
    plat::testing::ScopedServices services;
    plat::testing::ScriptedService svc;
    svc.state = SERVICE_RUNNING;
    services.backend.Add(kVantorService, svc);
    std::unique_ptr<plat::NamedEvent> listener;
    // The event exists, not yet signalled, before the run starts, so the first wait below can
    // succeed only if the run fired it.
    ASSERT_EQ(plat::NamedEvent::Create(kPatchFinishEvent, false, false, &listener), 0u);
    EXPECT_EQ(RunUpdateCommander(), 0);
    EXPECT_EQ(listener->Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(listener->Wait(0), WAIT_TIMEOUT);  // auto-reset
    // A running service is told through the event and must not be started a second time.
    EXPECT_EQ(services.backend.Find(kVantorService)->starts, 0);
    EXPECT_NE(Log().find("[2]:  fire patch install finish event\r\n"), std::string::npos);
}

TEST_F(CommanderTest, MissingServiceIsLoggedAndTheRunSucceeds) {
    plat::testing::ScopedServices services;
    EXPECT_EQ(RunUpdateCommander(), 0);
    // 1060 is the Windows error for a service that does not exist. No service was added to the
    // scripted backend, and the run still returns 0.
    EXPECT_NE(Log().find("[1]:  Fail to start VANTOR service, ec=1060\r\n"), std::string::npos);
}

TEST_F(CommanderTest, WithoutTheInstallationFolderNothingBareIsRegistered) {
    plat::RegKey common = Install(kProductCommon);
    ASSERT_EQ(plat::RegSetString(common.get(), L"RestartServiceAfterUpdate", L"False"), 0);
    // SetUp wrote Path; without it the commander cannot build the full path of its own program.
    ASSERT_EQ(RegDeleteValueW(suite_.get(), L"Path"), 0);
    EXPECT_EQ(RunUpdateCommander(), -1);
    // No command at all is registered, rather than a program name without its folder.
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
    // The child returns 1 if it cannot get the mutex, so the check of its exit code also proves
    // that the mutex really was held when it died.
    const pid_t child = nox_test::RunInChild([] {
        std::unique_ptr<plat::NamedMutex> m;
        if (plat::NamedMutex::Open(kUpdateInstallMutex, &m) != 0 || m->Wait(0) != WAIT_OBJECT_0) return 1;
        // _exit runs no destructors, so the mutex object cannot release the mutex on the way out
        // and it is left abandoned.
        _exit(0);  // dies holding it
    });
    ASSERT_EQ(nox_test::WaitChild(child), 0);
    // Windows reports an abandoned mutex to the next owner alone. That is this run, so it fails,
    // and the run after it finds an ordinary mutex.
    EXPECT_EQ(RunUpdateCommander(), -1);
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCommanderExitCode"), L"-1");
    // Released: the next run owns it plainly.
    EXPECT_EQ(RunUpdateCommander(), 0);
}

TEST_F(CommanderTest, TheProgramWaitsWhileAPatchInstallerHoldsTheMutex) {
    // The child signals through the pipe once it owns the mutex; without that the program could
    // get there first and would have nothing to wait for.
    nox_test::SignalPipe held;
    const pid_t installer = nox_test::RunInChild([&] {
        std::unique_ptr<plat::NamedMutex> m;
        if (plat::NamedMutex::Create(kUpdateInstallMutex, true, &m) != 0) return 1;
        held.Send();
        ::usleep(400 * 1000);
        m->Release();
        return 0;
    });
    // With the parent's copy of the write end closed, a child that dies before sending ends the
    // read instead of leaving Receive blocked.
    held.CloseWriteEnd();
    ASSERT_TRUE(held.Receive());
    const auto start = std::chrono::steady_clock::now();
    // No service is set up for the program: its start failure is only logged.
    EXPECT_EQ(nox_test::RunProgram({NOX_UPDATEINSTALLER}), 0);
    // The child holds the mutex for 400 ms after its signal, but the clock starts only once the
    // signal has been received. The bound of 300 ms leaves 100 ms for that gap.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(nox_test::WaitChild(installer), 0);
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCommanderExitCode"), L"0");
}

TEST_F(CommanderTest, TheProgramExitsWith255OnFailure) {
    ASSERT_EQ(RegDeleteValueW(suite_.get(), L"Path"), 0);
    std::string out;
    // The commander's -1 arrives as 255, because the host keeps only the low eight bits of an exit
    // status.
    EXPECT_EQ(nox_test::RunProgram({NOX_UPDATEINSTALLER, "ignored", "/x"}, &out), 255);
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCommanderExitCode"), L"-1");
    // The arguments change nothing; each is named as ignored.
    EXPECT_EQ(out,
              "UpdateInstaller: argument ignored ignored (usage: UpdateInstaller)\n"
              "UpdateInstaller: argument /x ignored (usage: UpdateInstaller)\n");
}

TEST_F(CommanderTest, AskedForItsUsageTheProgramPrintsItAndDoesNothingElse) {
    for (const char* help : {"--help", "/?"}) {
        std::string out;
        EXPECT_EQ(nox_test::RunProgram({NOX_UPDATEINSTALLER, help}, &out), 0);
        // Position 0 means that the output begins with the usage line; more text may follow it.
        EXPECT_EQ(out.find("usage: UpdateInstaller\n"), 0u) << out;
    }
    // Neither a registered command nor a log file exists, so the program left before the
    // commander's run began.
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCmd"), L"<none>");
    EXPECT_FALSE(std::filesystem::exists(host_ + "/Logs/UpdateInstaller.log"));
}

TEST_F(CommanderTest, ProductOrderAndEligibility) {
    plat::testing::ScopedServices services;
    // An unsigned package lets the test see from the log which product was chosen while nothing is
    // ever started.
    const std::string package = host_ + "/unsigned.exe";
    nox_test::WriteHostFile(package, "MZ not a signed image");
    plat::RegKey pyx = Install(kProductPyx);
    plat::RegKey report = Install(kProductReporting);
    for (plat::RegKey* k : {&pyx, &report}) {
        // Installed version 3 against the downloaded version 4 makes both products pending.
        ASSERT_EQ(plat::RegSetString(k->get(), L"UpdateVersionNumber", L"3"), 0);
        ASSERT_EQ(plat::RegSetString(k->get(), L"RestartServiceAfterUpdate", L"True"), 0);
    }
    Download("PYX", "ZTV_4", 4, package);
    Download("Reporting", "Report_4", 4, package);

    // Both pending: the reporting patch comes first; an unsigned package never runs.
    EXPECT_EQ(RunUpdateCommander(), -1);
    std::string log = Log();
    EXPECT_NE(log.find("[2]:  Find app 16 to update\r\n"), std::string::npos);
    // The failure at product 16 ends the run, so product 4 is not reached.
    EXPECT_EQ(log.find("Find app 4 to update"), std::string::npos);
    EXPECT_NE(log.find("has no valid signature; it is not started."), std::string::npos);
    EXPECT_EQ(log.find("launch the patch installer"), std::string::npos);
    std::wstring path;
    GetProductKeyPath(kProductReporting, &path);
    EXPECT_EQ(Value(path.c_str(), L"RestartServiceAfterUpdate"), L"True");  // the failed product is marked again

    struct Case {
        const wchar_t* reportExitCode;  // null: none
        bool reportEligible;
    };
    // "0x0" and "0xbc2" (3010, success with a restart needed) count as patched, in either letter
    // case, and the turn passes to product 4. "-1" without a running package runner, or no value
    // at all, leaves product 16 eligible.
    const Case cases[] = {{L"0x0", false}, {L"0xbc2", false}, {L"0XBC2", false}, {L"-1", true}, {nullptr, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reportExitCode ? plat::ToUtf8(c.reportExitCode) : "none");
        // A fatal failure inside a helper only leaves the helper; this wrapper ends the test as
        // well.
        ASSERT_NO_FATAL_FAILURE(updt_test::SetOrDeleteText(report.get(), L"UpdateExitCode", c.reportExitCode));
        // Removed for each case, so that a line from the case before cannot match.
        std::filesystem::remove(host_ + "/Logs/UpdateInstaller.log");
        // Whichever product is chosen, its package is unsigned, so each case ends with -1 and only
        // the log tells them apart.
        EXPECT_EQ(RunUpdateCommander(), -1);
        log = Log();
        EXPECT_EQ(log.find("Find app 16 to update") != std::string::npos, c.reportEligible);
        EXPECT_EQ(log.find("Find app 4 to update") != std::string::npos, !c.reportEligible);
        EXPECT_EQ(log.find("skip product 16, since it has been patched with error code") != std::string::npos,
                  !c.reportEligible);
    }

    // A package that is offered but not downloaded is not available on the local disk.
    ASSERT_EQ(plat::RegSetString(report.get(), L"UpdateExitCode", L"0x0"), 0);
    // Writes product 4's status again with available 1 and downloaded -1. Product 16 already
    // counts as patched, so nothing is left to install and the run succeeds.
    Download("PYX", "ZTV_4", 4, package, 1, -1);
    std::filesystem::remove(host_ + "/Logs/UpdateInstaller.log");
    EXPECT_EQ(RunUpdateCommander(), 0);
    log = Log();
    EXPECT_NE(log.find("[2]:  skip product 4, since its patch is not available in local disk\r\n"), std::string::npos);
    EXPECT_NE(log.find("[2]:  All patches are installed.\r\n"), std::string::npos);
}

TEST_F(CommanderTest, UnreadableStatusFileFailsTheRun) {
    plat::testing::ScopedServices services;
    plat::RegKey dov = Install(kProductDov);
    Download("DOV", "PM_2", 2, host_ + "/p.exe");
    // The file still exists but is empty. A missing status file only skips the product, while one
    // that cannot be read stops the run with -1.
    nox_test::WriteHostFile(host_ + "/Update Manager/QorApp/DOV/Status.xml", "");  // cut to nothing
    EXPECT_EQ(RunUpdateCommander(), -1);
    EXPECT_NE(Log().find("[1]:  Fail to obtain patch info for product 2, ec=2\r\n"), std::string::npos);
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCommanderExitCode"), L"-1");
}

TEST_F(CommanderTest, OnlyAPackageSignedByTheMakerIsStarted) {
    std::string whyNot;
    const nox_test::SignedImages* images = nox_test::SignedImages::Get(&whyNot);
    if (!images) GTEST_SKIP() << whyNot;
    plat::RegKey platform;
    ASSERT_EQ(platform.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\Platform"), 0);
    // Signature checks now accept chains that end in the test authority's certificate, which lets
    // signed.dll pass below.
    ASSERT_EQ(plat::RegSetString(platform.get(), L"TrustAnchorsFile", plat::FromUtf8(images->Path("ca.pem"))), 0);
    plat::testing::ScopedServices services;
    plat::RegKey report = Install(kProductReporting);
    ASSERT_EQ(plat::RegSetString(report.get(), L"RestartServiceAfterUpdate", L"True"), 0);
    std::wstring key;
    GetProductKeyPath(kProductReporting, &key);

    // Foreign or broken signatures: refused before anything starts.
    for (const char* name : {"unsigned.dll", "otherca.dll", "changed.dll", "truncated.dll"}) {
        SCOPED_TRACE(name);
        Download("Reporting", "Report_5", 5, images->Path(name));
        std::filesystem::remove(host_ + "/Logs/UpdateInstaller.log");
        EXPECT_EQ(RunUpdateCommander(), -1);
        EXPECT_NE(Log().find("has no valid signature; it is not started."), std::string::npos);
        EXPECT_EQ(Value(key.c_str(), L"RestartServiceAfterUpdate"), L"True");
    }

    // The maker's package, but no package runner installed: the start fails.
    Download("Reporting", "Report_5", 5, images->Path("signed.dll"));
    std::filesystem::remove(host_ + "/Logs/UpdateInstaller.log");
    EXPECT_EQ(RunUpdateCommander(), -1);
    EXPECT_NE(Log().find("[1]:  Failed to launch patch installer ec=2, \"" + images->Path("signed.dll") +
                         "\" /s /v\"/s /m\"\r\n"),
              std::string::npos);

    // With the runner: started with the package and the switches, not waited for.
    std::filesystem::create_directories(host_ + "/bin");
    const std::string runner = host_ + "/bin/PatchPackageRunner";
    // The script writes each argument on a line of its own, which shows where the command line was
    // split.
    nox_test::WriteHostFile(runner, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
    std::filesystem::permissions(runner, std::filesystem::perms::owner_all);
    std::filesystem::remove(host_ + "/Logs/UpdateInstaller.log");
    // The failed start above left no live runner behind, so the same package may be started again.
    EXPECT_EQ(RunUpdateCommander(), 0);
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCommanderExitCode"), L"0");
    // Still "True" after the refused packages; a package that really starts turns it to "False".
    EXPECT_EQ(Value(key.c_str(), L"RestartServiceAfterUpdate"), L"False");
    EXPECT_NE(Log().find("[2]:  launch the patch installer, \""), std::string::npos);
    std::string args;
    // The run does not wait for the runner, so the test polls for up to 500 times 10 ms, or 5
    // seconds. The shell creates the file before printf fills it, hence the test for text and not
    // just for the file.
    for (int i = 0; i < 500 && args.empty(); ++i) {
        if (std::filesystem::exists(runner + ".args")) args = nox_test::ReadHostFile(runner + ".args");
        if (args.empty()) ::usleep(10000);
    }
    // The quotes in /v"/s /m" are gone, but they kept the blank inside a single argument.
    EXPECT_EQ(args, images->Path("signed.dll") + "\n/s\n/v/s /m\n");
}

}  // namespace
