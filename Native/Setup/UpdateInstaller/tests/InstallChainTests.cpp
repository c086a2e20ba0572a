// The silent install chain with real processes: the commander starts a
// downloaded package through the package runner, SuiteInstaller installs it
// and starts the commander again through UpdateCmd, until no patch is left;
// then the finish event or the service start. And the same chain with one of
// its processes killed at a random moment, taken up by a new commander: every
// pending patch ends installed once, none twice.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "InstallerTest.h"
#include "KernelObjects.h"
#include "PatchPackages.h"
#include "Power.h"
#include "ProcessStart.h"
#include "Registry.h"
#include "ServiceControl.h"
#include "SetupFolder.h"
#include "TestSupport.h"
#include "Text.h"
#include "UniqueFd.h"
#include "UpdateCommander.h"
#include "UpdateToolsBase.h"
#include "WindowsInstaller.h"

namespace {

namespace fs = std::filesystem;
using namespace updt;
using installer_test::Description;

// The chain's programs by their process names (as the kernel cuts them).
const std::set<std::string> kChainPrograms = {"UpdateInstaller", "PatchPackageRun", "SuiteInstaller"};

struct Patch {
    int bit;
    int productId;  // the patch installer's number of the product
    const char* key;
    const char* statusFolder;
    const char* name;  // of its files
};
// In the order the chain must install them: 16 before 4.
const Patch kPatches[] = {{kProductReporting, 4, "Report", "Reporting", "report"},
                          {kProductPyx, 3, "PYX", "PYX", "pyx"}};

std::wstring KeyOf(const Patch& p) { return std::wstring(kSuiteKey) + L"\\" + plat::FromUtf8(p.key); }

using runner_test::SetValue;
using runner_test::Value;

void DeleteValue(const std::wstring& key, const wchar_t* name) {
    plat::RegKey k;
    if (k.Open(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS) == 0) (void)RegDeleteValueW(k.get(), name);
}

std::map<pid_t, std::string> ChainProcesses() {
    std::map<pid_t, std::string> out;
    for (const auto& [pid, name] : runner_test::Descendants())
        if (kChainPrograms.count(name)) out[pid] = name;
    return out;
}

// Waits until no process of the chain is left; false after the limit.
bool WaitForChainEnd(std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ChainProcesses().empty()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

using runner_test::VantorService;

void ControlVantorService(bool start) {
    const VantorService svc;
    ASSERT_NE(svc.service, nullptr);
    SERVICE_STATUS st;
    if (start) {
        ASSERT_TRUE(StartServiceW(svc.service, 0, nullptr));
    } else {
        (void)ControlService(svc.service, SERVICE_CONTROL_STOP, &st);
    }
    const DWORD want = start ? SERVICE_RUNNING : SERVICE_STOPPED;
    for (int i = 0; i < 200 && svc.State() != want; ++i) {
        (void)runner_test::Descendants();  // reaps a stopped service's process
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(svc.State(), want);
}

class InstallChain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Every process the chain leaves behind comes back to this one.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        nox_test::WriteHostFile(plat::DataRoot() + "/" + plat::kPowerRecorderFile, "");
    }
    void SetUp() override {
        std::string why;
        keys_ = runner_test::PackageTools(&why);
        if (!keys_) GTEST_SKIP() << why;
        if (!runner_test::IsAdministrator()) GTEST_SKIP() << "the patch installer runs only for an administrator";
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSuiteKey);
        host_ = nox_test::MakeTempFolder("chain");
        home_ = plat::FromUtf8(host_) + L"\\";
        runner_test::InstallRunner(host_, *keys_);
        qorApp_ = host_ + "/Update Manager/QorApp";
        runner_test::InstallProgram(NOX_UPDATEINSTALLER, qorApp_ + "/UpdateInstaller");
        fs::copy_file(NOX_STATUSWRITER, qorApp_ + "/StatusWriter");
        // The copy finds the update core library where it was built.
        ::setenv("LD_LIBRARY_PATH", fs::path(NOX_STATUSWRITER).parent_path().c_str(), 1);
        // The web-server service on a program of its own name, stopped.
        runner_test::InstallVantorServiceStandIn(host_);
        ControlVantorService(false);
        for (const Patch& p : kPatches) {
            MakePatch(p);
            Download(p);
        }
    }
    void TearDown() override {
        if (keys_ && runner_test::IsAdministrator()) ControlVantorService(false);
    }

    std::string InstallFolder(const Patch& p) const { return host_ + "/" + p.key; }
    std::string History(const Patch& p) const { return InstallFolder(p) + "/UpdateHistory.xml"; }
    std::string Package(const Patch& p) const { return host_ + "/downloads/" + p.name + ".exe"; }

    // The patch of a product, version 4: its history record, its payload
    // file, and the product's version last.
    void MakePatch(const Patch& p, const std::string& extra = "") { MakeVersion(p, p.name, 4, extra); }
    // A package of the product's release of that version, in downloads/<name>.exe.
    void MakeVersion(const Patch& p, const std::string& name, int version, const std::string& extra = "") {
        const std::string content = host_ + "/content-" + name;
        fs::remove_all(content);
        const std::string msp = name + ".msp";
        const std::string key = "HKEY_LOCAL_MACHINE\\" + plat::ToUtf8(KeyOf(p));
        const std::string operations =
            extra + "<Operation family=\"UpdateHistory\" sequence=\"10\"><MspFile>&lt;workingdir&gt;\\" + msp +
            "</MspFile><HistoryFile>" + History(p) +
            "</HistoryFile></Operation>"
            // What the product's restart flag is while its patch runs.
            "<Operation family=\"Registry\" sequence=\"15\"><Action>Copy</Action><From><RegKeyValue Location=\"" +
            key + "\\RestartServiceAfterUpdate\" ValueType=\"REG_SZ\"/></From><To><RegKeyValue Location=\"" + key +
            "\\RestartFlagWhilePatched\" ValueType=\"REG_SZ\"/></To></Operation>"
            "<Operation family=\"File\" sequence=\"20\"><Action>Copy</Action><SrcPath>&lt;workingdir&gt;\\payload\\" +
            name + ".txt</SrcPath><DestPath>" + InstallFolder(p) + "/" + name +
            ".txt</DestPath></Operation>"
            "<Operation family=\"Registry\" sequence=\"30\"><Action>Create</Action><From><RegKeyValue "
            "Location=\"" +
            key + "\\UpdateVersionNumber\" ValueType=\"REG_SZ\">" + std::to_string(version) +
            "</RegKeyValue></From></Operation>";
        runner_test::WriteSetupImage(content, Description("", operations, p.productId));
        fs::create_directories(content + "/payload");
        nox_test::WriteHostFile(content + "/payload/" + name + ".txt",
                                "version " + std::to_string(version) + " of " + p.name + "\n");
        installer_test::WritePatchPackage(
            plat::FromUtf8(content + "/" + msp), plat::msi::kPatchClassId,
            // A patch code of its own per version (the history keeps one record per code).
            (version == 4 ? std::string("{5A1D0C3E-0000-4000-8000-00000000000")
                          : "{5A1D0C3E-0000-4000-8000-0000000000" + std::to_string(version)) +
                std::to_string(p.productId) + "}");
        fs::create_directories(host_ + "/downloads");
        ASSERT_TRUE(runner_test::MakePackage(*keys_, "good", content, host_ + "/downloads/" + name + ".exe"));
    }
    // The update core's status file after a download, as the update manager writes it.
    void Download(const Patch& p) {
        fs::create_directories(qorApp_ + "/" + p.statusFolder);
        ASSERT_EQ(nox_test::RunProgram({qorApp_ + "/StatusWriter", p.statusFolder, "ZQ Lumeno Vantor",
                                        std::string(p.key) + "_4", "4", Package(p), "1", "1"}),
                  0);
    }
    // The installation before the chain: both products at version 3, their
    // histories as their setups left them, nothing of the patches in place.
    void ResetInstallation() {
        for (const Patch& p : kPatches) {
            fs::remove_all(InstallFolder(p));
            fs::create_directories(InstallFolder(p));
            nox_test::WriteHostFile(History(p), installer_test::kSetupHistory);
            SetValue(KeyOf(p), L"UpdateVersionNumber", L"3");
            SetValue(KeyOf(p), L"RestartServiceAfterUpdate", L"True");
            DeleteValue(KeyOf(p), L"UpdateExitCode");
            DeleteValue(KeyOf(p), L"RestartFlagWhilePatched");
        }
        DeleteValue(kUpdateManagerKey, L"UpdateCommanderExitCode");
        fs::remove(host_ + "/Logs/UpdateInstaller.log");
        nox_test::WriteHostFile(plat::DataRoot() + "/" + plat::kPowerRecorderFile, "");
    }
    void StartCommander() {
        plat::ProcessStart start;
        start.program = plat::FromUtf8(qorApp_ + "/UpdateInstaller");
        DWORD pid = 0;
        ASSERT_EQ(plat::StartProcess(start, &pid), 0u);
    }
    std::string Log() const { return plat::ToUtf8(installer_test::Utf16File(host_ + "/Logs/UpdateInstaller.log")); }
    // True when the last commander run found nothing left to install.
    bool ChainFinished() const {
        const std::string log = Log();
        const size_t last = log.rfind("UpdateInstaller begins");
        return last != std::string::npos && log.find("All patches are installed.", last) != std::string::npos &&
               log.find("UpdateInstaller end with 0", last) != std::string::npos;
    }
    size_t Records(const Patch& p) const { return runner_test::HistoryRecords(History(p)); }
    int SuccessfulRuns(const Patch& p, const std::set<std::string>& before) const {
        return runner_test::SuccessfulRuns(std::string(p.name) + ".msp", before);
    }
    void ExpectInstalledOnce(const std::set<std::string>& before) {
        for (const Patch& p : kPatches) {
            SCOPED_TRACE(p.name);
            EXPECT_EQ(Records(p), 1u) << Log();
            EXPECT_LE(SuccessfulRuns(p, before), 1);
            EXPECT_EQ(nox_test::ReadHostFile(InstallFolder(p) + "/" + p.name + ".txt"),
                      std::string("version 4 of ") + p.name + "\n");
            EXPECT_EQ(Value(KeyOf(p), L"UpdateVersionNumber"), L"4");
            EXPECT_EQ(Value(KeyOf(p), L"RestartServiceAfterUpdate"), L"True");
        }
        EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCommanderExitCode"), L"0");
        EXPECT_EQ(VantorService().State(), static_cast<DWORD>(SERVICE_RUNNING));
    }

    const nox_test::SignedImages* keys_ = nullptr;
    std::string host_, qorApp_;
    std::wstring home_;
};

TEST_F(InstallChain, PendingPatchesRunInProductOrderThenTheServiceStarts) {
    ResetInstallation();
    const std::set<std::string> before = installer_test::LogFolders();
    StartCommander();
    ASSERT_TRUE(WaitForChainEnd());
    ASSERT_TRUE(ChainFinished()) << Log();
    ExpectInstalledOnce(before);
    for (const Patch& p : kPatches) EXPECT_EQ(SuccessfulRuns(p, before), 1) << p.name;
    for (const Patch& p : kPatches) {
        EXPECT_EQ(Value(KeyOf(p), L"UpdateExitCode"), L"0x0");
        // "False" while its patch ran, "True" again at the end of the chain.
        EXPECT_EQ(Value(KeyOf(p), L"RestartFlagWhilePatched"), L"False") << p.name;
    }
    const std::string log = Log();
    // Three runs: one per patch, each ended by starting it, and the last one.
    const size_t first = log.find("[2]:  Find app 16 to update\r\n");
    const size_t second = log.find("[2]:  Find app 4 to update\r\n");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_LT(first, second);
    // The installed patch raised the product's version: the next runs pass it over.
    EXPECT_NE(log.find("patch version is not higher than current version, skip product 16", first), std::string::npos);
    size_t runs = 0;
    for (size_t at = log.find("UpdateInstaller begins"); at != std::string::npos;
         at = log.find("UpdateInstaller begins", at + 1))
        ++runs;
    EXPECT_EQ(runs, 3u);
    EXPECT_NE(log.find("[2]:  vantor service is not running.\r\n"), std::string::npos);
    EXPECT_NE(log.find("[2]:  Start VANTOR service.\r\n"), std::string::npos);
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCmd"), L"\"" + home_ + L"Update Manager\\QorApp\\UpdateInstaller.exe\"");
    EXPECT_TRUE(runner_test::RunFolders().empty());
    EXPECT_EQ(nox_test::ReadHostFile(plat::DataRoot() + "/" + plat::kPowerRecorderFile), "");
}

// Two packages of one release of the reporting product, versions 4 and 5,
// the newer first in the file (its Id sorts first): one per run, 4 then 5, each once, then the next
// product; the result the first left does not keep the second from its run.
TEST_F(InstallChain, TwoPackagesOfAReleaseRunInOrderEachOnce) {
    const Patch& report = kPatches[0];
    const std::string second = std::string(report.name) + "5";
    MakeVersion(report, second, 5);
    const std::string secondPackage = host_ + "/downloads/" + second + ".exe";
    ASSERT_EQ(nox_test::RunProgram({qorApp_ + "/StatusWriter", report.statusFolder, "ZQ Lumeno Vantor",
                                    std::string(report.key) + "_05", "5", secondPackage, "1", "1",
                                    std::string(report.key) + "_4", "4", Package(report), "1", "1"}),
              0);
    ResetInstallation();
    const std::set<std::string> before = installer_test::LogFolders();
    StartCommander();
    ASSERT_TRUE(WaitForChainEnd());
    ASSERT_TRUE(ChainFinished()) << Log();
    EXPECT_EQ(Records(report), 2u) << Log();
    EXPECT_EQ(runner_test::SuccessfulRuns(std::string(report.name) + ".msp", before), 1);
    EXPECT_EQ(runner_test::SuccessfulRuns(second + ".msp", before), 1);
    EXPECT_EQ(nox_test::ReadHostFile(InstallFolder(report) + "/" + report.name + ".txt"),
              std::string("version 4 of ") + report.name + "\n");
    EXPECT_EQ(nox_test::ReadHostFile(InstallFolder(report) + "/" + second + ".txt"),
              std::string("version 5 of ") + report.name + "\n");
    EXPECT_EQ(Value(KeyOf(report), L"UpdateVersionNumber"), L"5");
    EXPECT_EQ(Value(KeyOf(report), L"UpdateExitCode"), L"0x0");
    EXPECT_EQ(Records(kPatches[1]), 1u);
    const std::string log = Log();
    const size_t first = log.find("/" + std::string(report.name) + ".exe\" /s /v");
    const size_t next = log.find("/" + second + ".exe\" /s /v");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(next, std::string::npos) << log;
    EXPECT_LT(first, next);
    size_t runs = 0;
    for (size_t at = log.find("UpdateInstaller begins"); at != std::string::npos;
         at = log.find("UpdateInstaller begins", at + 1))
        ++runs;
    EXPECT_EQ(runs, 4u) << "one run per package and the last one";
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCommanderExitCode"), L"0");
}

TEST_F(InstallChain, ARunningServiceGetsTheFinishEvent) {
    ResetInstallation();
    ControlVantorService(true);
    std::unique_ptr<plat::NamedEvent> listener;
    ASSERT_EQ(plat::NamedEvent::Create(kPatchFinishEvent, false, false, &listener), 0u);
    const std::set<std::string> before = installer_test::LogFolders();
    StartCommander();
    ASSERT_TRUE(WaitForChainEnd());
    ASSERT_TRUE(ChainFinished()) << Log();
    ExpectInstalledOnce(before);
    EXPECT_EQ(listener->Wait(0), WAIT_OBJECT_0);
    EXPECT_NE(Log().find("[2]:  fire patch install finish event\r\n"), std::string::npos);
    EXPECT_EQ(Log().find("Start VANTOR service."), std::string::npos);
}

// A patch that asks for a restart (0xbc2) or fails (before it changed
// anything) is recorded as such and not run again; the chain goes on with the
// next product. Nobody restarts the machine: the patch installer was not
// asked to (no AutoReboot) and the commander never does.
TEST_F(InstallChain, RestartAndFailureCodesAreRecordedAndTheChainGoesOn) {
    const std::string reboot =
        "<Operation family=\"Command\" sequence=\"5\" successreturncode=\"0,7\" rebootreturncode=\"7\">"
        "<CommandLine>/bin/sh -c \"exit 7\"</CommandLine></Operation>";
    const std::string failure =
        "<Operation family=\"Command\" sequence=\"5\"><CommandLine>/bin/sh -c \"exit 5\"</CommandLine></Operation>";
    MakePatch(kPatches[0], reboot);
    MakePatch(kPatches[1], failure);
    ResetInstallation();
    StartCommander();
    ASSERT_TRUE(WaitForChainEnd());
    ASSERT_TRUE(ChainFinished()) << Log();
    EXPECT_EQ(Value(KeyOf(kPatches[0]), L"UpdateExitCode"), L"0xbc2");
    const std::wstring failed = Value(KeyOf(kPatches[1]), L"UpdateExitCode");
    EXPECT_EQ(failed.rfind(L"0xe1", 0), 0u) << plat::ToUtf8(failed);
    const std::string log = Log();
    EXPECT_EQ(Value(KeyOf(kPatches[0]), L"UpdateVersionNumber"), L"4");
    EXPECT_EQ(Records(kPatches[0]), 1u);
    EXPECT_EQ(Value(KeyOf(kPatches[1]), L"UpdateVersionNumber"), L"3");
    EXPECT_EQ(Records(kPatches[1]), 0u);
    EXPECT_NE(log.find("skip product 4, since it has been patched with error code " + plat::ToUtf8(failed)),
              std::string::npos)
        << log;
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCommanderExitCode"), L"0");
    EXPECT_EQ(nox_test::ReadHostFile(plat::DataRoot() + "/" + plat::kPowerRecorderFile), "");
}

// A package changed after the download never runs: the commander refuses it,
// the chain stops with "-1" and the product is marked for the restart again.
TEST_F(InstallChain, AChangedPackageStopsTheChain) {
    ResetInstallation();
    std::string bytes = nox_test::ReadHostFile(Package(kPatches[0]));
    bytes[bytes.find("MSCF") + 100] ^= 1;
    nox_test::WriteHostFile(Package(kPatches[0]), bytes);
    StartCommander();
    ASSERT_TRUE(WaitForChainEnd());
    EXPECT_NE(Log().find("has no valid signature; it is not started."), std::string::npos) << Log();
    EXPECT_EQ(Value(kUpdateManagerKey, L"UpdateCommanderExitCode"), L"-1");
    EXPECT_EQ(Records(kPatches[0]), 0u);
    EXPECT_EQ(Records(kPatches[1]), 0u);  // the chain stopped at the first product
    EXPECT_EQ(Value(KeyOf(kPatches[0]), L"RestartServiceAfterUpdate"), L"True");
    EXPECT_EQ(Value(KeyOf(kPatches[0]), L"UpdateExitCode"), L"<none>");
}

// SIGKILL of the commander, the runner or SuiteInstaller at a random moment;
// then new commanders until one finds nothing left.
TEST_F(InstallChain, KilledAtRandomAndTakenUpByANewCommander) {
    const int rounds = nox_test::LongTests() ? 30 : 3;
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    const char* kinds[] = {"UpdateInstaller", "PatchPackageRun", "SuiteInstaller"};
    int hits = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string victim = kinds[round % 3];
        const int delayMs = static_cast<int>(random() % 700);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + victim + " after " + std::to_string(delayMs) + " ms");
        ControlVantorService(false);
        ResetInstallation();
        const std::set<std::string> before = installer_test::LogFolders();
        StartCommander();
        // The first process of that kind alive after the delay: held by a
        // descriptor of its own, so that a process that ended meanwhile
        // (and whose id came to another) is never hit.
        const auto start = std::chrono::steady_clock::now();
        bool killed = false;
        while (!killed) {
            const auto processes = ChainProcesses();
            if (processes.empty() && ChainFinished()) break;
            if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(delayMs)) {
                for (const auto& [pid, name] : processes) {
                    if (name != victim) continue;
                    const plat::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
                    if (process.Get() < 0 || ChainProcesses().count(pid) == 0 || ChainProcesses()[pid] != victim)
                        continue;
                    killed = ::syscall(SYS_pidfd_send_signal, process.Get(), SIGKILL, nullptr, 0) == 0;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        hits += killed ? 1 : 0;
        ASSERT_TRUE(WaitForChainEnd());
        for (int restart = 0; restart < 6 && !ChainFinished(); ++restart) {
            StartCommander();
            ASSERT_TRUE(WaitForChainEnd());
        }
        ASSERT_TRUE(ChainFinished()) << Log();
        ExpectInstalledOnce(before);
        if (HasFailure()) break;
    }
    std::printf("%d of %d rounds killed a process of the chain\n", hits, rounds);
    EXPECT_GT(hits, 0);
}

}  // namespace
