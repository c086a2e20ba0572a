// The utility's whole road with real processes: the web-server service on
// the host's service manager, the real update manager in the installation's
// update manager folder (under a program name of this test's own) started
// and killed by the road, checks and downloads from the loopback update
// server (nginx), the downloaded patches installed through the package
// runner and SuiteInstaller, the final boxes answered and the restart in the
// power recorder. The installation writes only what a setup writes (the
// update manager's product files, its base settings, the products' keys);
// the settings the user chose are saved by the utility, the status and
// information files by the update manager.
#include <gtest/gtest.h>

#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HostAccounts.h"
#include "InstallerTest.h"
#include "ManagerClient.h"
#include "RoadSetup.h"
#include "PatchPackages.h"
#include "ProductService.h"
#include "Power.h"
#include "ProcessStart.h"
#include "Registry.h"
#include "ServiceControl.h"
#include "SetupFolder.h"
#include "TestSupport.h"
#include "Text.h"
#include "UniqueFd.h"
#include "UpdateFixture.h"
#include "UpdateServer.h"
#include "UpdateToolsBase.h"
#include "WindowsInstaller.h"

namespace {

namespace fs = std::filesystem;

using road_test::KeyOf;
using road_test::kPyx;
using road_test::kReport;
using road_test::Product;

// Published with a package the server does not have: its download gets 404.
const Product kVSphere{updt::kProductVSphere, "VSphere", "VSphere", "44444003", 0, "vsphere"};
const Product* const kProducts[] = {&kPyx, &kReport, &kVSphere};
const Product* const kPatched[] = {&kPyx, &kReport};

// The road's processes, by the names the kernel gives them.
const std::set<std::string> kRoadPrograms = {"PatchSetupRoadP", "PatchPackageRun", "SuiteInstaller"};

using runner_test::SetValue;
using runner_test::Value;

using runner_test::VantorService;

class WholeRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void SetUp() override {
        server_ = patch_test::UpdateServer::Get(&why_);
        if (!server_) GTEST_SKIP() << why_;
        keys_ = runner_test::PackageTools(&why_);
        if (!keys_) GTEST_SKIP() << why_;
        if (!runner_test::IsAdministrator()) GTEST_SKIP() << "the patch installer runs only for an administrator";
        why_ = nox_test::AccountTestsUnavailable();
        if (!why_.empty()) GTEST_SKIP() << "account tests skipped: " << why_;
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, updt::kSuiteKey);
        host_ = nox_test::MakeTempFolder("road");
        home_ = plat::FromUtf8(host_) + L"\\";
        runner_test::InstallRunner(host_, *keys_);
        ASSERT_EQ(0, ::symlink(NOX_CORE_API, (host_ + "/bin/libCoreApi.so").c_str()));
        // One account for every case: the update core's connections run under it.
        static nox_test::HostAccount account("rd", "Rd-p4ss!w0rd", true);
        account_ = &account;
        ASSERT_TRUE(account_->ok());
        patch_test::StoreAdminAccount(account_->wname().c_str(), L"Rd-p4ss!w0rd");
        // The update manager folder as the setup leaves it: the program, the
        // update core, the plug-ins and the texts, and its product files.
        qorApp_ = host_ + "/Update Manager/QorApp";
        image_ = "UpdSvcR" + std::to_string(::getpid());
        runner_test::InstallProgram(NOX_UPDATE_SERVICE, qorApp_ + "/" + image_);
        for (const auto& e : fs::directory_iterator(fs::path(NOX_UPDATE_SERVICE).parent_path()))
            if (e.path().filename().string().rfind("lib", 0) == 0)
                fs::create_symlink(fs::canonical(e.path()), qorApp_ + "/" + e.path().filename().string());
        WriteInstallation();
        // The web-server service on a program of its own name, running.
        runner_test::InstallVantorServiceStandIn(host_);
        runner_test::ControlVantorService(true);
        updates_ = host_ + "/updates";
        fs::create_directories(updates_);
        ::chmod(host_.c_str(), 0755);
        ::chmod(updates_.c_str(), 0777);
        for (const Product* p : kPatched) Publish(*p);
        PublishMissing(kVSphere);
    }
    void TearDown() override {
        if (host_.empty()) return;
        // What a failed case left of the road (the loopback server, a child
        // of this process too, goes on serving).
        for (const auto& [pid, name] : runner_test::Descendants())
            if (kRoadPrograms.count(name) || name == image_) ::kill(pid, SIGKILL);
        runner_test::ControlVantorService(false);
    }

    // What the setup writes: the update manager's product files and base
    // settings (automatic downloads into <home>updates), the products at
    // version 3 with their histories, and the installation's version.
    void WriteInstallation() {
        road_test::ManagerFiles files;
        for (const Product* p : kProducts)
            files.Add(p->bit, patch_test::UpdateServer::PathOnSource(p->folder), p->managedId);
        nox_test::WriteHostFile(qorApp_ + "/PMClient.xml", files.Client());
        nox_test::WriteHostFile(qorApp_ + "/PMProductCodes.xml", files.Codes());
        nox_test::WriteHostFile(qorApp_ + "/PMSettings.INI", road_test::ManagerFiles::RoadSettings(home_));
        SetValue(patchsetup::kWebServerKey, L"Version", L"16.5.843");
    }

    std::string InstallFolder(const Product& p) const { return host_ + "/" + p.key; }
    std::string History(const Product& p) const { return InstallFolder(p) + "/UpdateHistory.xml"; }

    // The patch of a product, version 4: its history record, its payload,
    // and the product's version last; extra operations before them.
    void MakePackage(const Product& p, const std::string& extra, const std::string& out) {
        const std::string content = host_ + "/content-" + p.name;
        fs::remove_all(content);
        const std::string msp = std::string(p.name) + ".msp";
        const std::string key = "HKEY_LOCAL_MACHINE\\" + plat::ToUtf8(KeyOf(p));
        runner_test::WriteSetupImage(
            content,
            installer_test::Description(
                "",
                extra + "<Operation family=\"UpdateHistory\" sequence=\"10\"><MspFile>&lt;workingdir&gt;\\" + msp +
                    "</MspFile><HistoryFile>" + History(p) +
                    "</HistoryFile></Operation><Operation family=\"File\" sequence=\"20\"><Action>Copy</Action>"
                    "<SrcPath>&lt;workingdir&gt;\\payload.txt</SrcPath><DestPath>" +
                    InstallFolder(p) +
                    "/payload.txt</DestPath></Operation>"
                    "<Operation family=\"Registry\" sequence=\"30\"><Action>Create</Action><From><RegKeyValue "
                    "Location=\"" +
                    key + "\\UpdateVersionNumber\" ValueType=\"REG_SZ\">4</RegKeyValue></From></Operation>",
                p.setupProduct));
        nox_test::WriteHostFile(content + "/payload.txt", std::string("version 4 of ") + p.name + "\n");
        installer_test::WritePatchPackage(
            plat::FromUtf8(content + "/" + msp), plat::msi::kPatchClassId,
            "{5A1D0C3E-0000-4000-8000-00000000000" + std::to_string(p.setupProduct) + "}");
        ASSERT_TRUE(runner_test::MakePackage(*keys_, "good", content, out));
    }
    // The package and the product's description on the server, both layouts.
    void Publish(const Product& p, const std::string& extra = "") {
        if (&p == &kReport) {
            if (reportPublished_ && reportExtra_ == extra) return;
            reportPublished_ = true;
            reportExtra_ = extra;
        }
        const std::string update = std::string(p.name) + "_4.exe";
        const std::string made = host_ + "/made-" + update;
        MakePackage(p, extra, made);
        patch_test::PackageSpec spec;
        spec.id = std::string(p.key) + "_4";
        spec.update = update;
        spec.checksum = patch_test::Md5sum(made);
        spec.sizeKb = static_cast<int>((fs::file_size(made) + 1023) / 1024);
        spec.version = 4;
        for (patch_test::Layout layout : {patch_test::Layout::Vendor, patch_test::Layout::Staging}) {
            const std::string served = server_->ServedPath(layout, p.folder, update);
            fs::create_directories(fs::path(served).parent_path());
            fs::copy_file(made, served, fs::copy_options::overwrite_existing);
        }
        PublishDescription(p, spec);
    }
    void PublishMissing(const Product& p) {
        patch_test::PackageSpec spec;
        spec.id = std::string(p.key) + "_4";
        spec.update = std::string(p.name) + "_missing.exe";
        spec.checksum = "0123456789abcdef0123456789abcdef";
        spec.sizeKb = 1;
        spec.version = 4;
        PublishDescription(p, spec);
    }
    void PublishDescription(const Product& p, const patch_test::PackageSpec& spec) {
        PublishDescription(p.folder, patch_test::DescriptionXml(plat::ToUtf8(updt::ProductRequestName(p.bit)),
                                                                {{"16", "5", "", {spec}}}));
    }
    void PublishDescription(const std::string& folder, const std::string& xml) {
        ASSERT_TRUE(server_->PublishDescription(folder, xml, patch_test::Signer::Maker, 1767225600, &why_)) << why_;
    }

    // Before each run of a case: every product at version 3 and installed,
    // nothing downloaded or recorded yet, the service running.
    void ResetInstallation(const std::vector<const Product*>& installed = {&kPyx, &kReport, &kVSphere}) {
        for (const Product* p : kProducts) {
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, KeyOf(*p).c_str());
            std::error_code ec;
            fs::remove_all(qorApp_ + "/" + p->folder, ec);
        }
        for (const Product* p : installed) {
            fs::remove_all(InstallFolder(*p));
            fs::create_directories(InstallFolder(*p));
            nox_test::WriteHostFile(History(*p), installer_test::kSetupHistory);
            SetValue(KeyOf(*p), L"UpdateVersionNumber", L"3");
            SetValue(KeyOf(*p), L"RestartServiceAfterUpdate", L"True");
        }
        std::error_code ec;
        fs::remove_all(updates_ + "/QorAppUpdates", ec);
        fs::remove(qorApp_ + "/AlreadyDownloadedUpdateInfo.xml", ec);
        fs::remove(host_ + "/Logs/SetupKROUtility.log", ec);
        nox_test::WriteHostFile(plat::DataRoot() + "/" + plat::kPowerRecorderFile, "");
        server_->ClearRequests();
    }

    // The id of the service's process; 0 when it does not run.
    static pid_t ServicePid() {
        for (const auto& [pid, name] : runner_test::Descendants())
            if (name.rfind("ZQQorAppSvc", 0) == 0) return pid;
        return 0;
    }

    // The road program's arguments after its output file.
    std::vector<std::wstring> RoadArgs(const std::string& staging, const std::vector<std::string>& words = {}) const {
        std::vector<std::wstring> args{plat::FromUtf8(image_), plat::FromUtf8(staging)};
        for (const std::string& w : words) args.push_back(plat::FromUtf8(w));
        return args;
    }
    std::string Staging() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
    // Starts a run of the road; its boxes go to Boxes(). Its standard
    // output is this one's: the service it starts keeps it.
    pid_t StartRoad(const std::vector<std::wstring>& args) {
        plat::ProcessStart start;
        start.program = plat::FromUtf8(NOX_ROAD_PROGRAM);
        start.args = {plat::FromUtf8(host_ + "/boxes.txt")};
        start.args.insert(start.args.end(), args.begin(), args.end());
        DWORD pid = 0;
        EXPECT_EQ(plat::StartProcess(start, &pid), 0u);
        return static_cast<pid_t>(pid);
    }
    std::string Boxes() const { return nox_test::ReadHostFile(host_ + "/boxes.txt"); }
    // One whole run of the road; its boxes.
    std::string Run(const std::vector<std::wstring>& args) {
        const pid_t pid = StartRoad(args);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return Boxes();
    }
    std::string Log() const { return plat::ToUtf8(installer_test::Utf16File(host_ + "/Logs/SetupKROUtility.log")); }
    std::string Recorded() const { return nox_test::ReadHostFile(plat::DataRoot() + "/" + plat::kPowerRecorderFile); }
    size_t Records(const Product& p) const { return runner_test::HistoryRecords(History(p)); }
    int SuccessfulRuns(const Product& p, const std::set<std::string>& before) const {
        return runner_test::SuccessfulRuns(std::string(p.name) + ".msp", before);
    }
    bool Installed(const Product& p) const {
        return Value(KeyOf(p), L"UpdateVersionNumber") == L"4" &&
               nox_test::ReadHostFile(InstallFolder(p) + "/payload.txt") ==
                   std::string("version 4 of ") + p.name + "\n";
    }
    bool ManagerRuns() const {
        std::unique_ptr<plat::ProcessWatch> watch;
        return updt::FindProcessByName(plat::FromUtf8(image_), &watch) == 0;
    }

    patch_test::UpdateServer* server_ = nullptr;
    const nox_test::SignedImages* keys_ = nullptr;
    nox_test::HostAccount* account_ = nullptr;
    std::string host_, qorApp_, image_, updates_, why_;
    bool reportPublished_ = false;
    std::string reportExtra_;
    std::wstring home_;
};

// The normal road: the running service stopped and started again, the
// update manager started and killed, every installed product checked, the
// two published packages downloaded (200) and the third answered 404, the
// two patches installed in product order through the runner and
// SuiteInstaller, and the final box.
TEST_F(WholeRoad, TheNormalRoadDownloadsAndInstallsInProductOrder) {
    ResetInstallation();
    const pid_t servicePid = ServicePid();
    ASSERT_NE(servicePid, 0);
    const std::set<std::string> before = installer_test::LogFolders();
    const std::string out = Run(RoadArgs(Staging()));
    const std::string log = Log();
    EXPECT_EQ(out, "box 144\nend\n") << log;
    for (const Product* p : kPatched) {
        SCOPED_TRACE(p->name);
        EXPECT_TRUE(Installed(*p)) << log;
        EXPECT_EQ(Records(*p), 1u);
        EXPECT_EQ(SuccessfulRuns(*p, before), 1);
        EXPECT_EQ(Value(KeyOf(*p), L"UpdateExitCode"), L"0x0");
        EXPECT_EQ(Value(KeyOf(*p), L"RestartServiceAfterUpdate"), L"True");
    }
    // The refused download is recorded by the update manager as not
    // downloaded, and the road passes it over.
    EXPECT_EQ(Value(KeyOf(kVSphere), L"UpdateVersionNumber"), L"3");
    EXPECT_NE(nox_test::ReadHostFile(qorApp_ + "/VSphere/Status.xml").find("<DownloadStatus>0</DownloadStatus>"),
              std::string::npos);
    EXPECT_EQ(log.find("vsphere_missing.exe\" /s"), std::string::npos) << log;
    // The packages came from the server; the missing one was asked for and refused.
    std::string requests;
    for (const std::string& line : server_->Requests()) requests += line + "\n";
    EXPECT_NE(requests.find("/pyx_4.exe 200"), std::string::npos) << requests;
    EXPECT_NE(requests.find("/report_4.exe 200"), std::string::npos) << requests;
    EXPECT_NE(requests.find("/vsphere_missing.exe 404"), std::string::npos) << requests;
    // The download server's test got 404 for the common description (nothing
    // is published for it): the server answers.
    EXPECT_NE(requests.find("Common/AvailableUpdateInfoDll_x64.dll 404"), std::string::npos) << requests;
    // In product order: 4 before 16.
    const size_t pyx = log.find("pyx_4.exe\" /s /v\"/s /m\"");
    const size_t report = log.find("report_4.exe\" /s /v\"/s /m\"");
    EXPECT_NE(pyx, std::string::npos) << log;
    EXPECT_LT(pyx, report) << log;
    for (const char* line :
         {"[2]:  stop vantor service before update\r\n", "[2]:  launch UpdateService.exe before update\r\n",
          "[2]:  UpdateService.exe is killed after update\r\n", "[2]:  start VANTOR service after patch install\r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    EXPECT_EQ(log.find("is still running, however"), std::string::npos) << log;
    EXPECT_FALSE(ManagerRuns());
    // Stopped and started again: the service runs in a new process.
    EXPECT_EQ(VantorService().State(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(ServicePid(), servicePid);
    EXPECT_EQ(Recorded(), "");
    EXPECT_TRUE(runner_test::RunFolders().empty());
}

// A port of the loopback address nobody listens on.
uint16_t ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

const char* const kRestartOperation =
    "<Operation family=\"Command\" sequence=\"5\" successreturncode=\"0,7\" rebootreturncode=\"7\">"
    "<CommandLine>/bin/sh -c \"exit 7\"</CommandLine></Operation>";
const char* const kFailingOperation =
    "<Operation family=\"Command\" sequence=\"5\"><CommandLine>/bin/sh -c \"exit 5\"</CommandLine></Operation>";

// The road's edge cases, each a whole run with real processes. Only the
// reporting patch varies; the PYX patch goes first and installs.
TEST_F(WholeRoad, EdgeCasesOfTheRoad) {
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
    const struct {
        const char* name;
        std::string server;  // the road program's server argument
        std::vector<std::string> words;
        const char* reportPatch;  // its extra operation
        bool nothingInstalled;
        bool serviceRunning;  // before the run
        const char* boxes;
        const wchar_t* reportExitCode;
        bool patchesInstalled;  // the PYX patch and, unless it fails, the reporting one
        const char* recorded;
    } rows[] = {
        {"0xBC2 asks for the restart",
         Staging(),
         {},
         kRestartOperation,
         false,
         true,
         "box 145\nend\n",
         L"0xbc2",
         true,
         "reboot\n"},
        {"a failing patch", Staging(), {}, kFailingOperation, false, true, "box 142\nend\n", L"-1", true, ""},
        // The download server's test gets 200 here: the common description is published.
        {"nothing installed", Staging(), {}, "", true, true, "box 144\nend\n", L"<none>", false, ""},
        {"a staging server on a closed port", closed, {}, "", false, true, "box 158\nend\n", L"<none>", false, ""},
        {"the maker's server through a closed proxy",
         "proxy=" + closed,
         {},
         "",
         false,
         true,
         "box 147\nend\n",
         L"<none>",
         false,
         ""},
        {"continuous mode starts a stopped service",
         "-",
         {"c"},
         "",
         false,
         false,
         "box 144\nend\n",
         L"<none>",
         false,
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Publish(kReport, row.reportPatch);
        if (row.nothingInstalled) {
            ResetInstallation({});
        } else {
            ResetInstallation();
        }
        runner_test::ControlVantorService(row.serviceRunning);
        if (row.nothingInstalled) {
            PublishDescription("Common", patch_test::DescriptionXml("ZQ Lumeno Vantor Common", {}));
        }
        const std::string out = Run(RoadArgs(row.server, row.words));
        if (row.nothingInstalled) {
            std::string requests;
            for (const std::string& line : server_->Requests()) requests += line + "\n";
            EXPECT_NE(requests.find("Common/AvailableUpdateInfoDll_x64.dll 200"), std::string::npos) << requests;
            server_->Unpublish("Common", "AvailableUpdateInfoDll_x64.dll");
        }
        const std::string log = Log();
        EXPECT_EQ(out, row.boxes) << log;
        EXPECT_EQ(Value(KeyOf(kReport), L"UpdateExitCode"), row.reportExitCode) << log;
        EXPECT_EQ(Installed(kPyx), row.patchesInstalled);
        EXPECT_EQ(Installed(kReport), row.patchesInstalled && row.reportPatch != kFailingOperation);
        EXPECT_EQ(Recorded(), row.recorded);
        if (!row.nothingInstalled) {
            EXPECT_EQ(Value(KeyOf(kReport), L"RestartServiceAfterUpdate"), L"True");
        }
        // The end phase ran: the update manager is gone, the service runs.
        EXPECT_FALSE(ManagerRuns());
        EXPECT_EQ(log.find("is still running, however"), std::string::npos) << log;
        EXPECT_EQ(VantorService().State(), static_cast<DWORD>(SERVICE_RUNNING)) << log;
        EXPECT_NE(log.find("[2]:  start VANTOR service after patch install\r\n"), std::string::npos) << log;
        if (HasFailure()) break;
    }
}

// SIGKILL of the utility, the update manager, the runner or SuiteInstaller
// at a random point of the road; then new runs until one ends with the final
// box: every pending patch is installed once, none twice.
TEST_F(WholeRoad, KilledAtRandomPointsThenANewRunInstallsEachPatchOnce) {
    Publish(kReport);
    const int rounds = nox_test::LongTests() ? 30 : 3;
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    const std::string victims[] = {"PatchSetupRoadP", image_, "PatchPackageRun", "SuiteInstaller"};
    int hits = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string victim = victims[round % 4];
        const int delayMs = static_cast<int>(random() % 7000);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + victim + " after " + std::to_string(delayMs) + " ms");
        ResetInstallation();
        runner_test::ControlVantorService(true);
        const std::set<std::string> before = installer_test::LogFolders();
        const pid_t road = StartRoad(RoadArgs(Staging()));
        // The first process of that kind alive after the delay, held by a
        // descriptor of its own so that a reused id is never hit.
        const auto start = std::chrono::steady_clock::now();
        bool killed = false;
        for (;;) {
            const auto processes = runner_test::Descendants();
            if (!processes.count(road)) break;
            if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(delayMs)) {
                for (const auto& [pid, name] : processes) {
                    if (name != victim) continue;
                    const plat::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
                    const auto now = runner_test::Descendants();
                    if (process.Get() < 0 || !now.count(pid) || now.at(pid) != victim) continue;
                    killed = ::syscall(SYS_pidfd_send_signal, process.Get(), SIGKILL, nullptr, 0) == 0;
                    break;
                }
                if (killed) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        hits += killed ? 1 : 0;
        // What the killed run left running ends on its own.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (bool left = true; left && std::chrono::steady_clock::now() < until;) {
            left = false;
            for (const auto& [pid, name] : runner_test::Descendants()) left = left || kRoadPrograms.count(name) > 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A run that ends with the final box; the packages a killed run had
        // downloaded are not offered again (a notice names those products).
        std::string out;
        for (int run = 0; run < 3 && !runner_test::RoadEndedWithFinalBox(out); ++run) out = Run(RoadArgs(Staging()));
        ASSERT_TRUE(runner_test::RoadEndedWithFinalBox(out)) << out << Log();
        for (const Product* p : kPatched) {
            SCOPED_TRACE(p->name);
            EXPECT_TRUE(Installed(*p)) << Log();
            EXPECT_EQ(Records(*p), 1u);
            EXPECT_LE(SuccessfulRuns(*p, before), 1);
        }
        EXPECT_FALSE(ManagerRuns());
        if (HasFailure()) break;
    }
    std::printf("%d of %d rounds killed a process of the road\n", hits, rounds);
    EXPECT_GT(hits, 0);
}

}  // namespace
