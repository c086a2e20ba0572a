// The worker's road with real processes: the test service on the scripted
// service manager, a scripted update manager of this test's own name started
// and killed, the update core's download-server test, the packages through a
// scripted runner after the update core's signature check, and the road's
// edge cases as one table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "HomeFixture.h"
#include "HostAccounts.h"
#include "KernelObjects.h"
#include "LoopbackHttp.h"
#include "ProductService.h"
#include "ScriptedServices.h"
#include "SignedImages.h"
#include "UpdateFixture.h"
#include "UpdateRoad.h"
#include "UtilityDialogs.h"

namespace {

using namespace patchsetup;

struct Recorder : IProgressSink {
    void Post(int kind, uintptr_t value) override {
        std::lock_guard<std::mutex> g(lock);
        posts.emplace_back(kind, value);
    }
    void Send(const std::wstring& text) override {
        std::lock_guard<std::mutex> g(lock);
        posts.emplace_back(kProgressNotice, 0);
        notices.push_back(text);
    }
    std::mutex lock;
    std::vector<std::pair<int, uintptr_t>> posts;
    std::vector<std::wstring> notices;
};

using Posts = std::vector<std::pair<int, uintptr_t>>;

class RoadTest : public patchsetup_test::Home {
protected:
    void SetUp() override {
        Home::SetUp();
        services_ = std::make_unique<plat::testing::ScopedServices>();
        services_->backend.Add(L"ZQQorAppSvc");
        paced_ = std::make_unique<patchsetup_test::PacedClock>(services_->clock, 200);
        (void)plat::SetWaitClock(paced_.get());
        qorApp_ = host_ + "/Update Manager/QorApp";
        // The programs copied into the home find their libraries where they were built.
        ::setenv("LD_LIBRARY_PATH", nox_test::ProgramFolder().c_str(), 1);
    }
    void TearDown() override {
        (void)updt::KillProcessByName(Road().managerImage);
        ::unsetenv("LD_LIBRARY_PATH");
        services_.reset();  // the host's clock again
        paced_.reset();
        Home::TearDown();
    }
    plat::testing::ScriptedService& Service() { return *services_->backend.Find(L"ZQQorAppSvc"); }
    // The scripted update manager installed under this test's name.
    void InstallManager(const std::string& replies = "") const {
        const std::string program = qorApp_ + "/" + plat::ToUtf8(Road().managerImage);
        std::filesystem::copy_file(NOX_MANAGER_PEER, program, std::filesystem::copy_options::overwrite_existing);
        nox_test::WriteHostFile(program + ".script", "pipe " + plat::ToUtf8(Road().manager.pipe) + "\nrunning " +
                                                         plat::ToUtf8(Road().manager.runningMutex) + "\n" + replies);
    }
    std::string Requests() const {
        return nox_test::ReadHostFile(qorApp_ + "/" + plat::ToUtf8(Road().managerImage) + ".requests");
    }
    void InstallRunner(int bit, const std::string& code, int sleepMs = 0) const {
        std::wstring key;
        updt::GetProductKeyPath(bit, &key);
        std::filesystem::copy_file(NOX_SCRIPTED_RUNNER, host_ + "/bin/PatchPackageRunner",
                                   std::filesystem::copy_options::overwrite_existing);
        nox_test::WriteHostFile(
            host_ + "/bin/PatchPackageRunner.script",
            "sleep " + std::to_string(sleepMs) + "\nkey " + plat::ToUtf8(key) + "\ncode " + code + "\n");
    }
    std::string RunnerArgs() const { return nox_test::ReadHostFile(host_ + "/bin/PatchPackageRunner.args"); }
    // The update core writes the product's status file, as after a download.
    void Download(const char* folder, const char* id, int version, const std::string& package, int available = 1,
                  int downloaded = 1) const {
        if (!std::filesystem::exists(qorApp_ + "/StatusWriter")) {
            std::filesystem::copy_file(NOX_STATUSWRITER, qorApp_ + "/StatusWriter");
        }
        std::filesystem::create_directories(qorApp_ + "/" + folder);
        ASSERT_EQ(
            nox_test::RunProgram({qorApp_ + "/StatusWriter", folder, "ZQ Lumeno Vantor", id, std::to_string(version),
                                  package, std::to_string(available), std::to_string(downloaded)}),
            0);
    }
    // The maker's signed package and the trust anchors the update core checks it by.
    std::string SignedPackage() {
        std::string whyNot;
        const nox_test::SignedImages* images = nox_test::SignedImages::Get(&whyNot);
        if (!images) return "";
        plat::RegKey platform;
        EXPECT_EQ(platform.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\Platform"), 0);
        EXPECT_EQ(plat::RegSetString(platform.get(), L"TrustAnchorsFile", plat::FromUtf8(images->Path("ca.pem"))), 0);
        images_ = images;
        return images->Path("signed.dll");
    }
    // A suite of the reporting product alone, installed at that version.
    void InstallReportingAt(const wchar_t* version, plat::RegKey* report) {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, updt::kSuiteKey);
        plat::RegKey suite;
        ASSERT_EQ(suite.Create(HKEY_LOCAL_MACHINE, updt::kSuiteKey), 0);
        ASSERT_EQ(plat::RegSetString(suite.get(), L"Path", home_), 0);
        *report = Install(updt::kProductReporting);
        ASSERT_EQ(plat::RegSetString(report->get(), L"UpdateVersionNumber", version), 0);
    }
    std::wstring ExitCode(int bit) const {
        std::wstring value;
        return updt::ReadProductValue(bit, L"UpdateExitCode", &value) == 0 ? value : L"<none>";
    }
    Posts Run(bool continuous, const UpdateSettings& settings = UpdateSettings{}) {
        Recorder sink;
        (void)UpdateThreadProc(settings, continuous, sink);
        notices_ = sink.notices;
        return sink.posts;
    }
    static bool Has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }
    std::unique_ptr<plat::testing::ScopedServices> services_;
    std::unique_ptr<patchsetup_test::PacedClock> paced_;
    std::string qorApp_;
    const nox_test::SignedImages* images_ = nullptr;
    std::vector<std::wstring> notices_;
};

TEST_F(RoadTest, TheProductListsFollowWhatIsInstalled) {
    const struct {
        std::vector<int> installed;
        std::vector<int> download, install;
    } rows[] = {
        {{}, {}, {}},
        {{16}, {16}, {16}},
        {{2}, {2, 4, 8, 16}, {2}},
        {{1, 8, 4}, {4, 8}, {4, 8}},
        {{2, 16, 1}, {2, 4, 8, 16}, {2, 16}},
    };
    for (const auto& row : rows) {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, updt::kSuiteKey);
        plat::RegKey suite;
        ASSERT_EQ(suite.Create(HKEY_LOCAL_MACHINE, updt::kSuiteKey), 0);
        for (int bit : row.installed) (void)Install(bit);
        EXPECT_EQ(row.download, BuildDownloadList());
        EXPECT_EQ(row.install, BuildInstallList());
    }
}

TEST_F(RoadTest, EdgeCasesOfTheInstallation) {
    const std::string package = SignedPackage();
    if (package.empty()) GTEST_SKIP() << "no signed package fixtures (osslsigncode, mingw-w64 binutils)";
    const struct {
        const char* name;
        int available, downloaded;
        int version;           // the patch's; the installed one is 3
        const char* exitCode;  // what the patch installer reports; null: the runner is not installed
        bool signedPackage;
        Posts posts;
        const wchar_t* exitCodeAfter;
        bool ran;
    } rows[] = {
        {"installs", 1, 1, 4, "0x0", true, {{1, 0}, {4, 100}, {4, 100}, {2, 0}}, L"0x0", true},
        {"asks for a restart", 1, 1, 4, "0xBC2", true, {{1, 0}, {4, 100}, {4, 100}, {2, 1}}, L"0xBC2", true},
        {"fails", 1, 1, 4, "0x643", true, {{1, 0}, {3, 142}}, L"-1", true},
        {"not newer", 1, 1, 3, "0x0", true, {{1, 0}, {4, 100}, {2, 0}}, L"<none>", false},
        {"not downloaded", 1, 0, 4, "0x0", true, {{1, 0}, {4, 100}, {2, 0}}, L"<none>", false},
        {"not available", 0, 1, 4, "0x0", true, {{1, 0}, {3, 142}}, L"-1", false},
        {"unsigned", 1, 1, 4, "0x0", false, {{1, 0}, {3, 142}}, L"-1", false},
        {"no runner", 1, 1, 4, nullptr, true, {{1, 0}, {3, 142}}, L"-1", false},
        {"a runner that reports nothing", 1, 1, 4, "", true, {{1, 0}, {3, 142}}, L"-1", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        plat::RegKey report;
        ASSERT_NO_FATAL_FAILURE(InstallReportingAt(L"3", &report));
        ASSERT_EQ(plat::RegSetString(report.get(), L"RestartServiceAfterUpdate", L"True"), 0);
        std::filesystem::remove(host_ + "/bin/PatchPackageRunner");
        std::filesystem::remove(host_ + "/bin/PatchPackageRunner.args");
        if (row.exitCode) {
            InstallRunner(updt::kProductReporting, row.exitCode);
            if (!*row.exitCode) nox_test::WriteHostFile(host_ + "/bin/PatchPackageRunner.script", "");
        }
        Download("Reporting", "Report_4", row.version, row.signedPackage ? package : images_->Path("unsigned.dll"),
                 row.available, row.downloaded);
        ClearLog();
        Service().starts = 0;
        EXPECT_EQ(row.posts, Run(true));
        EXPECT_EQ(row.exitCodeAfter, ExitCode(updt::kProductReporting));
        EXPECT_EQ(row.ran, !RunnerArgs().empty());
        std::wstring key;
        updt::GetProductKeyPath(updt::kProductReporting, &key);
        plat::RegKey k;
        ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, key), 0);
        std::wstring flag;
        (void)plat::RegGetString(k.get(), L"RestartServiceAfterUpdate", &flag);
        EXPECT_EQ(L"True", flag) << "the flag is put back after the patch";
        // Continuous mode starts the service at the end even when it was stopped before.
        EXPECT_EQ(1, Service().starts);
        EXPECT_TRUE(Has(Log(), "[2]:  start VANTOR service after patch install\r\n"));
    }
    // The runner got the package and the patch installer's switches.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, updt::kSuiteKey);
    plat::RegKey suite;
    ASSERT_EQ(suite.Create(HKEY_LOCAL_MACHINE, updt::kSuiteKey), 0);
    ASSERT_EQ(plat::RegSetString(suite.get(), L"Path", home_), 0);
    plat::RegKey report = Install(updt::kProductReporting);
    std::filesystem::remove(host_ + "/bin/PatchPackageRunner.args");
    InstallRunner(updt::kProductReporting, "0x0");
    Download("Reporting", "Report_4", 4, package);
    (void)Run(true);
    EXPECT_EQ(package + "\n/s\n/v/s /m /c\n", RunnerArgs());
    const std::string log = Log();
    EXPECT_TRUE(Has(log, "[2]:  install patch : \"" + host_ + "\\bin\\PatchPackageRunner\" \"" + package +
                             "\" /s /v\"/s /m /c\"\r\n"))
        << log;
}

// Two packages of one release: installed one after the other, lowest
// version first whatever the file's order, each once; a runner killed in
// the middle of the second is a failure of the road (142).
TEST_F(RoadTest, ThePackagesOfAReleaseInstallInOrderEachOnce) {
    const std::string package = SignedPackage();
    if (package.empty()) GTEST_SKIP() << "no signed package fixtures (osslsigncode, mingw-w64 binutils)";
    const std::string p4 = host_ + "/p4.dll", p5 = host_ + "/p5.dll";
    std::filesystem::copy_file(package, p4, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(package, p5, std::filesystem::copy_options::overwrite_existing);
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "both");
        plat::RegKey report;
        ASSERT_NO_FATAL_FAILURE(InstallReportingAt(L"3", &report));
        std::wstring key;
        updt::GetProductKeyPath(updt::kProductReporting, &key);
        std::filesystem::copy_file(NOX_SCRIPTED_RUNNER, host_ + "/bin/PatchPackageRunner",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(host_ + "/bin/PatchPackageRunner.args");
        // Killed: the run for the second package dies before its result.
        nox_test::WriteHostFile(
            host_ + "/bin/PatchPackageRunner.script",
            (killed ? "diefor " + p5 + "\n" : std::string()) + "key " + plat::ToUtf8(key) + "\ncode 0x0\nbump\n");
        // The update core's status file with both, the newer one first (its Id sorts first).
        std::filesystem::create_directories(qorApp_ + "/Reporting");
        if (!std::filesystem::exists(qorApp_ + "/StatusWriter")) {
            std::filesystem::copy_file(NOX_STATUSWRITER, qorApp_ + "/StatusWriter");
        }
        ASSERT_EQ(nox_test::RunProgram({qorApp_ + "/StatusWriter", "Reporting", "ZQ Lumeno Vantor", "Report_05", "5",
                                        p5, "1", "1", "Report_4", "4", p4, "1", "1"}),
                  0);
        const Posts posts = Run(true);
        std::wstring version;
        (void)updt::ReadProductValue(updt::kProductReporting, L"UpdateVersionNumber", &version);
        const std::string args = RunnerArgs();
        const size_t first = args.find(p4 + "\n"), second = args.find(p5 + "\n");
        EXPECT_NE(first, std::string::npos) << args;
        EXPECT_NE(second, std::string::npos) << args;
        EXPECT_LT(first, second);
        EXPECT_EQ(args.find(p4 + "\n", first + 1), std::string::npos) << "once: " << args;
        if (killed) {
            EXPECT_EQ((Posts{{1, 0}, {3, 142}}), posts);
            EXPECT_EQ(L"4", version);
            EXPECT_EQ(L"-1", ExitCode(updt::kProductReporting));
        } else {
            EXPECT_EQ((Posts{{1, 0}, {4, 100}, {4, 100}, {2, 0}}), posts);
            EXPECT_EQ(L"5", version);
            EXPECT_EQ(L"0x0", ExitCode(updt::kProductReporting));
            EXPECT_EQ(args.find(p5 + "\n", second + 1), std::string::npos) << "once: " << args;
        }
    }
}

TEST_F(RoadTest, TheStoppedServiceAndTheUpdateManagerInContinuousMode) {
    Service().state = SERVICE_RUNNING;
    InstallManager();
    std::unique_ptr<plat::ProcessWatch> manager;
    ASSERT_EQ(0u, updt::RunHiddenProcess(L"\"" + plat::FromUtf8(qorApp_) + L"\\" + Road().managerImage + L"\"", L"",
                                         &manager));
    EXPECT_EQ((Posts{{1, 0}, {4, 100}, {2, 0}}), Run(true));
    EXPECT_EQ(WAIT_OBJECT_0, manager->Wait(5000)) << "the update manager was killed";
    EXPECT_EQ(1, Service().stops);
    EXPECT_EQ(1, Service().starts);
    const std::string log = Log();
    for (const char* line :
         {"[2]:  begin update thread\r\n", "[2]:  Continuous mode, install patches without downloading them first.\r\n",
          "[2]:  Stop VANTOR service before update.\r\n",
          "[2]:  Kill UpdateService.exe before update to avoid system reboot after update.\r\n",
          "[2]:  UpdateService.exe is killed.\r\n", "[2]:  start installing patch.\r\n",
          "[2]:  UpdateService.exe is killed after update\r\n", "[2]:  start VANTOR service after patch install\r\n"})
        EXPECT_TRUE(Has(log, line)) << line << log;
}

TEST_F(RoadTest, WithoutTheInstallationFolderNothingStarts) {
    plat::RegKey suite;
    ASSERT_EQ(suite.Open(HKEY_LOCAL_MACHINE, updt::kSuiteKey, KEY_SET_VALUE), 0);
    ASSERT_EQ(RegDeleteValueW(suite.get(), L"Path"), 0);
    (void)Install(updt::kProductReporting);
    EXPECT_EQ((Posts{{1, 0}, {3, 142}}), Run(true));
    EXPECT_EQ((Posts{{3, 159}}), Run(false));
    EXPECT_TRUE(Has(Log(), "[1]:  Fail to get Vantor home\r\n"));
}

TEST_F(RoadTest, FailuresOfTheNormalRoad) {
    // The service does not stop: 157, and nothing else is touched.
    Service().state = SERVICE_RUNNING;
    Service().controlError = ERROR_ACCESS_DENIED;
    EXPECT_EQ((Posts{{3, 157}}), Run(false));
    EXPECT_EQ(0, Service().starts);
    EXPECT_FALSE(Has(Log(), "killed after update"));
    // A stop that answers 109 counts as stopped; no update manager to start: 159.
    Service().controlError = 109;
    ClearLog();
    EXPECT_EQ((Posts{{3, 159}}), Run(false));
    EXPECT_TRUE(Has(Log(), "[1]:  Fail to launch " + host_ + "\\Update Manager\\QorApp\\" +
                               plat::ToUtf8(Road().managerImage) + ", 2\r\n"));
    EXPECT_TRUE(Has(Log(), "VANTOR service after patch install")) << "the end phase starts the service again";
    // The update manager runs, but the update core is not in its folder: 147
    // for the maker's server, 158 for a staging server.
    Service().controlError = 0;
    InstallManager();
    UpdateSettings staging;
    staging.serverType = 1;
    staging.stagingServers = {{L"stage.example", 8015}};
    for (const UpdateSettings& s : {UpdateSettings{}, staging}) {
        ClearLog();
        Service().state = SERVICE_STOPPED;
        EXPECT_EQ((Posts{{3, static_cast<uintptr_t>(s.serverType == 1 ? 158 : 147)}}), Run(false, s));
        const std::string log = Log();
        EXPECT_TRUE(Has(log, "[2]:  launch UpdateService.exe before update\r\n")) << log;
        EXPECT_TRUE(Has(
            log, "[1]:  Failed to call IS_SERVER_AVBL2 in " + host_ + "\\Update Manager\\QorApp\\libPatchCommands.so."))
            << log;
        EXPECT_TRUE(Has(log, "[1]:  Fail to connect to download server, ec=1\r\n")) << log;
        EXPECT_TRUE(Has(log, "[2]:  UpdateService.exe is killed after update\r\n")) << log;
        EXPECT_FALSE(Has(log, "start VANTOR service")) << "it was not running before";
    }
    // The update core's test against a closed port: the server does not answer.
    ASSERT_EQ(0, ::symlink(NOX_PATCH_COMMANDS, (qorApp_ + "/libPatchCommands.so").c_str()));
    nox_test::WriteHostFile(qorApp_ + "/PMClient.xml",
                            "<client><product Name=\"ZQ Lumeno Vantor Common\"><downloadinfo><Protocol>"
                            "<pathonsource>/updates/</pathonsource><ServerName>127.0.0.1</ServerName>"
                            "</Protocol></downloadinfo></product></client>");
    ClearLog();
    const UpdateSettings proxy = patchsetup_test::Proxy(L"127.0.0.1", 1, L"Pr0xy-s3cret");
    EXPECT_EQ((Posts{{3, 147}}), Run(false, proxy));
    const std::string log = Log();
    EXPECT_TRUE(Has(log,
                    "[2]:  Begin to test connection: server type:0, server name:127.0.0.1, server port:80, "
                    "proxy server:127.0.0.1, proxy port:1, proxy user:nxproxy\r\n"))
        << log;
    EXPECT_TRUE(Has(log, "[1]:  Fail to connect to download server, ec=2\r\n")) << log;
    EXPECT_FALSE(Has(log, "Pr0xy-s3cret"));
}

// The whole normal road: the service, the update manager started and killed,
// the update core's test of a staging server that answers, one request per
// product with the download failures shown together, the agent's update
// manager after the DOV request, then the installation of nothing pending.
TEST_F(RoadTest, TheNormalRoadChecksEveryProduct) {
    SKIP_WITHOUT_ACCOUNTS();
    nox_test::HostAccount account("ps", "Ps-p4ss!w0rd", true);
    ASSERT_TRUE(account.ok());
    patch_test::StoreAdminAccount(account.wname().c_str(), L"Ps-p4ss!w0rd");
    nox_test::LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    plat::RegKey web;
    ASSERT_EQ(web.Create(HKEY_LOCAL_MACHINE, kWebServerKey), 0);
    ASSERT_EQ(plat::RegSetString(web.get(), L"Version", L"16.5.843"), 0);
    for (int bit : {updt::kProductDov, updt::kProductPyx, updt::kProductReporting}) (void)Install(bit);
    nox_test::WriteHostFile(qorApp_ + "/PMClient.xml",
                            "<client><product Name=\"ZQ Lumeno Vantor Common\"><downloadinfo><Protocol>"
                            "<pathonsource>/updates/</pathonsource><ServerName>maker.example</ServerName>"
                            "</Protocol></downloadinfo></product></client>");
    ASSERT_EQ(0, ::symlink(NOX_PATCH_COMMANDS, (qorApp_ + "/libPatchCommands.so").c_str()));
    InstallManager("reply ZQ Lumeno Vantor PYX=No space left for PYX\nreply ZQ Lumeno Vantor VSphere=VSphere: gone\n");
    UpdateSettings staging;
    staging.serverType = 1;
    staging.stagingServers = {{L"127.0.0.1", server.Port()}};
    Service().state = SERVICE_RUNNING;
    // The road's ids follow the process's counter: the first is the one after this.
    const std::wstring before = MakeRequestId();
    const unsigned long first = std::stoul(before.substr(before.rfind(L'_') + 1)) + 1;
    EXPECT_EQ((Posts{{4, 12}, {4, 25}, {4, 37}, {4, 50}, {1, 0}, {4, 100}, {5, 0}, {2, 0}}), Run(false, staging))
        << Log();
    EXPECT_EQ(std::vector<std::wstring>{L"No space left for PYX\r\n\r\nVSphere: gone\r\n\r\n"}, notices_);
    EXPECT_FALSE(server.Requests().empty()) << "the update core asked the staging server";
    // One request per product, in the list's order; the agent's update
    // manager is not installed here, so its run ends at its start.
    const std::string requests = Requests();
    size_t at = 0;
    for (const char* product :
         {"ZQ Lumeno Vantor DOV", "ZQ Lumeno Vantor PYX", "ZQ Lumeno Vantor VSphere", "ZQ Lumeno Vantor Reporting"}) {
        at = requests.find(std::string("<Product Name=\"") + product + "\">", at);
        EXPECT_NE(std::string::npos, at) << product << requests;
    }
    EXPECT_NE(std::string::npos, requests.find("<Id>UICommand_" + std::to_string(first) + "</Id>")) << requests;
    EXPECT_NE(std::string::npos, requests.find("<Id>UICommand_" + std::to_string(first + 3) + "</Id>")) << requests;
    const std::string log = Log();
    for (const char* line :
         {"[2]:  stop vantor service before update\r\n", "[2]:  launch UpdateService.exe before update\r\n",
          "[2]:  start downloading patch.\r\n", "[2]:  Fail to download patch for product 4, No space left for PYX\r\n",
          "[2]:  Begin download Nox patch.\r\n", "[1]:  download Nox patch failed.\r\n",
          "[2]:  start installing patch.\r\n", "[2]:  UpdateService.exe is killed after update\r\n",
          "[2]:  start VANTOR service after patch install\r\n"})
        EXPECT_TRUE(Has(log, line)) << line << log;
    EXPECT_EQ(1, Service().stops);
    EXPECT_EQ(1, Service().starts);

    // A request that cannot be built (no installation version) ends the road
    // with text 137, not at its last progress.
    ASSERT_EQ(0, RegDeleteValueW(web.get(), L"Version"));
    ClearLog();
    EXPECT_EQ((Posts{{3, 137}}), Run(false, staging));
    EXPECT_TRUE(Has(Log(), "[1]:  fail to create request xml, ec=1\r\n"));
}

// The agent's update manager, started with its pipe and mutex names, gets one
// check for the agent and then command 199, which ends it. The waits run on
// the host's clock here: the program needs its start-up time.
TEST_F(RoadTest, TheAgentsUpdateManagerRunsForOneCheck) {
    plat::IWaitClock* scripted = plat::SetWaitClock(nullptr);
    SetVersion(L"16.5.843");
    const ManagerNames agent = AgentManagerNames();
    const std::string program = host_ + "/Update Manager/NoxUpdateManager";
    std::filesystem::copy_file(NOX_MANAGER_PEER, program);
    nox_test::WriteHostFile(program + ".script", "pipe " + plat::ToUtf8(agent.pipe) + "\nrunning " +
                                                     plat::ToUtf8(agent.runningMutex) +
                                                     "\nreply ZQ Lumeno Nox=later\n");
    UpdateAgent();
    plat::SetWaitClock(scripted);
    const std::string requests = nox_test::ReadHostFile(program + ".requests");
    const size_t check = requests.find("<Command Id=\"101\"/>");
    EXPECT_NE(std::string::npos, check) << requests;
    EXPECT_NE(std::string::npos, requests.find("<Command Id=\"199\"/>", check)) << requests;
    EXPECT_NE(std::string::npos, requests.find("<Product Name=\"ZQ Lumeno Nox\">")) << requests;
    const std::string log = Log();
    for (const char* line :
         {"[2]:  Begin download Nox patch.\r\n", "[2]:  launch NoxUpdateManager.exe successfully.\r\n",
          "[2]:  create nox named pipe successfully.\r\n", "[2]:  Fail to download Nox patch , later\r\n"})
        EXPECT_TRUE(Has(log, line)) << line << log;
}

TEST_F(RoadTest, ANewUpdateWaitsForThePreviousWorker) {
    const std::string package = SignedPackage();
    if (package.empty()) GTEST_SKIP() << "no signed package fixtures (osslsigncode, mingw-w64 binutils)";
    plat::RegKey report = Install(updt::kProductReporting);
    InstallRunner(updt::kProductReporting, "0x0", 400);
    Download("Reporting", "Report_4", 4, package);
    auto first = std::make_shared<DialogSink>(nullptr);
    UpdateWorker::Get().Start(first, UpdateSettings{}, true);
    UpdateWorker::Get().Start(first, UpdateSettings{}, true);
    UpdateWorker::Get().Join();
    const std::string log = Log();
    const size_t end = log.find("start VANTOR service after patch install");
    const size_t second = log.find("begin update thread", log.find("begin update thread") + 1);
    ASSERT_NE(std::string::npos, end) << log;
    ASSERT_NE(std::string::npos, second) << log;
    EXPECT_LT(end, second) << "the second run began after the first one's end phase";
}

}  // namespace
