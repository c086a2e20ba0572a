// The update road against a catalog this test builds itself
// (scripts/update_catalog.py: signed description libraries and signed
// packages written from their published formats), served by nginx on a
// loopback port: the utility (the road program, offscreen) checks every
// installed product through the real update manager, which downloads and
// verifies the packages; the patches are installed through the package
// runner and SuiteInstaller, by the utility and by the install commander
// (UpdateInstaller) that takes up whatever is left. Every offered package is
// downloaded once and installed once; a second check offers nothing. The
// same road with a data root of 200 characters, and with SIGKILL of the
// road's processes at ten points.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostAccounts.h"
#include "HttpPeers.h"
#include "InstallerTest.h"
#include "ManagerClient.h"
#include "RoadSetup.h"
#include "PatchPackages.h"
#include "Power.h"
#include "ProductService.h"
#include "ProcessStart.h"
#include "Registry.h"
#include "ServiceControl.h"
#include "SetupFolder.h"
#include "SignedImages.h"
#include "TestSupport.h"
#include "Text.h"
#include "UniqueFd.h"
#include "UpdateFixture.h"
#include "UpdateToolsBase.h"
#include "WindowsInstaller.h"

namespace {

namespace fs = std::filesystem;

using runner_test::SetValue;
using runner_test::Value;
using runner_test::VantorService;

using road_test::KeyOf;
using road_test::kPyx;
using road_test::kReport;
using road_test::Product;

const Product kVSphere{updt::kProductVSphere, "VSphere", "VSphere", "44444003", 5, "vsphere"};

// A product of a catalog: the service pack the installation names, the one
// its release is published with, and its packages, versions first..last;
// or a description that names no release at all.
struct Offer {
    const Product* product;
    const char* installedServicePack;
    const char* publishedServicePack;
    int first, last;
    bool noRelease = false;
};
// The whole road's catalog: 40 packages of one product (three response
// messages), a release of two packages, service packs "" and "0" both ways.
const std::vector<Offer> kWholeCatalog = {
    {&kPyx, "", "", 4, 43}, {&kReport, "", "0", 4, 5}, {&kVSphere, "0", "", 4, 4}};
// The catalog of the killed roads: two products, a release of two packages.
const std::vector<Offer> kSmallCatalog = {{&kPyx, "", "0", 4, 5}, {&kReport, "", "", 4, 4}};

const std::set<std::string> kRoadPrograms = {"PatchSetupRoadP", "PatchPackageRun", "SuiteInstaller", "UpdateInstaller"};

std::string PackageFile(const Product& p, int version) {
    return std::string(p.name) + "_" + std::to_string(version) + ".exe";
}

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The MD5 digest of a file as md5sum prints it.
std::string Md5(const std::string& path) {
    std::string out;
    if (nox_test::RunProgram({"md5sum", path}, &out) != 0) return "";
    return out.substr(0, out.find(' '));
}

using installer_test::Count;

class CatalogRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    void SetUp() override {
        for (const char* tool :
             {"nginx", "gcab", "osslsigncode", "openssl", "x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-ld"})
            if (!nox_test::ToolInstalled(tool)) GTEST_SKIP() << tool << " is not installed: no catalog can be made";
        if (!runner_test::IsAdministrator()) GTEST_SKIP() << "the patch installer runs only for an administrator";
        why_ = nox_test::AccountTestsUnavailable();
        if (!why_.empty()) GTEST_SKIP() << "account tests skipped: " << why_;
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, updt::kSuiteKey);
        // The installation lies in the test's data root, or where the long
        // data root's case puts it (a data root is not an installation).
        if (const char* home = std::getenv("NOX_CATALOG_ROAD_HOME")) {
            host_ = std::string(home) + "/catalog-" + std::to_string(::getpid());
            fs::create_directories(host_);
        } else {
            host_ = nox_test::MakeTempFolder("catalog");
        }
        home_ = plat::FromUtf8(host_) + L"\\";
        served_ = host_ + "/served";
        fs::create_directories(served_);
        ASSERT_TRUE(nginx_.Start(served_, &why_)) << why_;
        // The installation as the set-up leaves it: the package runner and
        // SuiteInstaller in <home>bin, the suite key's Path.
        fs::create_directories(host_ + "/Logs");
        runner_test::InstallProgram(NOX_PACKAGERUNNER, host_ + "/bin/PatchPackageRunner");
        runner_test::InstallProgram(nox_test::ProgramFolder() + "/SuiteInstaller", host_ + "/bin/SuiteInstaller");
        ASSERT_EQ(0, ::symlink(NOX_CORE_API, (host_ + "/bin/libCoreApi.so").c_str()));
        SetValue(updt::kSuiteKey, L"Path", home_);
        // The trust-anchor setting is the update manager's to write (it names
        // the installation's CA file the set-up places beside it).
        {
            plat::RegKey platform;
            if (platform.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\Platform", KEY_ALL_ACCESS) == 0)
                (void)RegDeleteValueW(platform.get(), L"TrustAnchorsFile");
        }
        static nox_test::HostAccount account("cr", "Cr-p4ss!w0rd", true);
        ASSERT_TRUE(account.ok());
        patch_test::StoreAdminAccount(account.wname().c_str(), L"Cr-p4ss!w0rd");
        // The update manager folder: the program under a name of this test's
        // own, the update core, the plug-ins, the texts and the commander.
        qorApp_ = host_ + "/Update Manager/QorApp";
        image_ = "UpdSvcC" + std::to_string(::getpid() % 100000);
        runner_test::InstallProgram(NOX_UPDATE_SERVICE, qorApp_ + "/" + image_);
        for (const auto& e : fs::directory_iterator(fs::path(NOX_UPDATE_SERVICE).parent_path()))
            if (e.path().filename().string().rfind("lib", 0) == 0)
                fs::create_symlink(fs::canonical(e.path()), qorApp_ + "/" + e.path().filename().string());
        runner_test::InstallProgram(NOX_UPDATEINSTALLER, qorApp_ + "/UpdateInstaller");
        // The commander's copy finds the update core library where it was built.
        ::setenv("LD_LIBRARY_PATH", fs::path(NOX_UPDATEINSTALLER).parent_path().c_str(), 1);
        // The web-server service on a program of its own name.
        runner_test::InstallVantorServiceStandIn(host_);
        updates_ = host_ + "/updates";
        fs::create_directories(updates_);
        ::chmod(host_.c_str(), 0755);
        ::chmod(updates_.c_str(), 0777);
    }
    void TearDown() override {
        if (host_.empty()) return;
        for (const auto& [pid, name] : runner_test::Descendants())
            if (kRoadPrograms.count(name) || name == image_) ::kill(pid, SIGKILL);
        runner_test::ControlVantorService(false);
        nginx_.Stop();
    }

    std::string InstallFolder(const Product& p) const { return host_ + "/" + p.key; }
    std::string History(const Product& p) const { return InstallFolder(p) + "/UpdateHistory.xml"; }

    // Builds and publishes the catalog, and writes the installation's
    // product files for its products.
    void Publish(const std::vector<Offer>& catalog) {
        catalog_ = catalog;
        std::string products;
        for (const Offer& o : catalog) {
            std::string packages;
            for (int v = o.first; v <= o.last; ++v) {
                packages += std::string(packages.empty() ? "" : ",") +
                            "{\"id\":" + Json(std::string(o.product->key) + "_" + std::to_string(v)) +
                            ",\"version\":" + std::to_string(v) + ",\"file\":" + Json(PackageFile(*o.product, v)) + "}";
            }
            products +=
                std::string(products.empty() ? "" : ",") +
                "{\"name\":" + Json(plat::ToUtf8(updt::ProductRequestName(o.product->bit))) +
                ",\"folder\":" + Json(o.product->folder) +
                ",\"setupProduct\":" + std::to_string(o.product->setupProduct) +
                ",\"installFolder\":" + Json(InstallFolder(*o.product)) +
                ",\"historyFile\":" + Json(History(*o.product)) + ",\"versionValue\":" +
                Json("HKEY_LOCAL_MACHINE\\" + plat::ToUtf8(KeyOf(*o.product)) + "\\UpdateVersionNumber") +
                ",\"releases\":[" +
                (o.noRelease ? std::string()
                             : "{\"major\":\"16\",\"minor\":\"5\",\"servicePack\":" + Json(o.publishedServicePack) +
                                   ",\"packages\":[" + packages + "]}") +
                "]}";
        }
        const std::string spec = host_ + "/catalog.json";
        nox_test::WriteHostFile(spec, "{\"keys\":" + Json(host_ + "/keys") + ",\"served\":" + Json(served_) +
                                          ",\"work\":" + Json(host_ + "/catalog-work") +
                                          ",\"suiteInstallerLanguage\":" +
                                          Json(nox_test::ProgramFolder() + "/1033/libSuiteInstallerRes.so") +
                                          ",\"server\":" + Json(Staging()) + ",\"products\":[" + products + "]}\n");
        std::string log;
        ASSERT_EQ(nox_test::RunProgram(
                      {"/usr/bin/python3", std::string(NOX_SOURCE_DIR) + "/scripts/update_catalog.py", spec}, &log),
                  0)
            << log;
        published_.clear();
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            // "<folder> <file> <md5> <size>"
            std::istringstream fields(line);
            std::string folder, file, digest, size;
            if (fields >> folder >> file >> digest >> size) published_[file] = digest;
        }
        ASSERT_EQ(published_.size(), Packages());
        // The catalog's CA is the installation's own, placed by the set-up.
        fs::copy_file(host_ + "/keys/ca.pem", qorApp_ + "/TrustAnchors.pem", fs::copy_options::overwrite_existing);
        WriteInstallation();
    }
    size_t Packages() const {
        size_t n = 0;
        for (const Offer& o : catalog_) n += static_cast<size_t>(o.last - o.first + 1);
        return n;
    }

    // What the set-up writes: the update manager's product files and base
    // settings (automatic downloads into <home>updates), the installation's
    // version (its CA file is placed with the catalog).
    void WriteInstallation() {
        road_test::ManagerFiles files;
        for (const Offer& o : catalog_)
            files.Add(o.product->bit, std::string("updates/") + o.product->folder + "/", o.product->managedId,
                      o.installedServicePack);
        nox_test::WriteHostFile(qorApp_ + "/PMClient.xml", files.Client());
        nox_test::WriteHostFile(qorApp_ + "/PMProductCodes.xml", files.Codes());
        nox_test::WriteHostFile(qorApp_ + "/PMSettings.INI", road_test::ManagerFiles::RoadSettings(home_));
        SetValue(patchsetup::kWebServerKey, L"Version", L"16.5.843");
    }

    // Every product of the catalog at version 3 with an empty history,
    // nothing downloaded or recorded, the service running.
    // The install commander an earlier round registered stays: the patch
    // installer hands over to it at its end, beside the utility.
    void ResetInstallation() {
        std::error_code ec;
        for (const Offer& o : catalog_) fs::remove_all(qorApp_ + "/" + o.product->folder, ec);
        fs::remove_all(updates_ + "/QorAppUpdates", ec);
        fs::remove(qorApp_ + "/AlreadyDownloadedUpdateInfo.xml", ec);
        fs::remove(qorApp_ + "/Status.xml", ec);
        nox_test::WriteHostFile(plat::DataRoot() + "/" + plat::kPowerRecorderFile, "");
        nginx_.ClearAccessLog();
        RewindInstallation();
    }

    // The products back at version 3 with empty histories and no results,
    // what the update manager downloaded and recorded kept: every package
    // downloaded and pending again.
    void RewindInstallation() {
        for (const Offer& o : catalog_) {
            const Product& p = *o.product;
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, KeyOf(p).c_str());
            fs::remove_all(InstallFolder(p));
            fs::create_directories(InstallFolder(p));
            nox_test::WriteHostFile(History(p), installer_test::kSetupHistory);
            SetValue(KeyOf(p), L"UpdateVersionNumber", L"3");
            SetValue(KeyOf(p), L"RestartServiceAfterUpdate", L"True");
        }
        std::error_code ec;
        fs::remove(host_ + "/Logs/SetupKROUtility.log", ec);
        fs::remove(host_ + "/Logs/UpdateInstaller.log", ec);
        runner_test::ControlVantorService(true);
        before_ = installer_test::LogFolders();
    }

    std::string Staging() const { return "127.0.0.1:" + std::to_string(nginx_.Port()); }
    // A run of the utility's road; with "-" and the word "c" its continuous
    // mode (installs only).
    pid_t StartRoad(const std::string& server = "", const std::vector<std::string>& words = {}) {
        plat::ProcessStart start;
        start.program = plat::FromUtf8(NOX_ROAD_PROGRAM);
        start.args = {plat::FromUtf8(host_ + "/boxes.txt"), plat::FromUtf8(image_),
                      plat::FromUtf8(server.empty() ? Staging() : server)};
        for (const std::string& w : words) start.args.push_back(plat::FromUtf8(w));
        DWORD pid = 0;
        EXPECT_EQ(plat::StartProcess(start, &pid), 0u);
        return static_cast<pid_t>(pid);
    }
    // One whole run of the utility's road; its boxes. A run still going
    // after the limit is killed and fails the case.
    std::string RunRoad(std::chrono::seconds limit = std::chrono::seconds(3600)) {
        const pid_t pid = StartRoad();
        if (pid <= 0) return "";
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + limit;
        pid_t ended = 0;
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the road did not end within " << limit.count() << " s";
            return nox_test::ReadHostFile(host_ + "/boxes.txt");
        }
        EXPECT_EQ(ended, pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return nox_test::ReadHostFile(host_ + "/boxes.txt");
    }
    void StartCommander() {
        plat::ProcessStart start;
        start.program = plat::FromUtf8(qorApp_ + "/UpdateInstaller");
        DWORD pid = 0;
        ASSERT_EQ(plat::StartProcess(start, &pid), 0u);
    }
    // Waits until no process of the road is left; false after the limit.
    static bool WaitForRoadEnd(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            bool left = false;
            for (const auto& [pid, name] : runner_test::Descendants()) left = left || kRoadPrograms.count(name) > 0;
            if (!left) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The commander's chain until it finds nothing left to install.
    void RunCommanderChain() {
        StartCommander();
        ASSERT_TRUE(WaitForRoadEnd(std::chrono::seconds(600))) << CommanderLog();
        const std::string log = CommanderLog();
        const size_t last = log.rfind("UpdateInstaller begins");
        ASSERT_NE(last, std::string::npos) << log;
        EXPECT_NE(log.find("UpdateInstaller end with 0", last), std::string::npos) << log;
    }

    std::string UtilityLog() const {
        return plat::ToUtf8(installer_test::Utf16File(host_ + "/Logs/SetupKROUtility.log"));
    }
    std::string CommanderLog() const {
        return plat::ToUtf8(installer_test::Utf16File(host_ + "/Logs/UpdateInstaller.log"));
    }
    std::string UpdatesLog() const { return plat::ToUtf8(installer_test::Utf16File(host_ + "/Logs/Updates.Log")); }
    std::string Requests() const { return nginx_.AccessLog(); }
    bool ManagerRuns() const {
        std::unique_ptr<plat::ProcessWatch> watch;
        return updt::FindProcessByName(plat::FromUtf8(image_), &watch) == 0;
    }

    // Each package of the catalog installed once (its history record, its
    // payload), the product at its last version, nothing partial left; unless
    // a process of the road was killed, each downloaded once and run once.
    void ExpectEveryPackageInstalledOnce(bool killed) {
        const std::string downloads = UpdatesLog();
        for (const Offer& o : catalog_) {
            const Product& p = *o.product;
            SCOPED_TRACE(p.name);
            EXPECT_EQ(Value(KeyOf(p), L"UpdateVersionNumber"), std::to_wstring(o.last));
            EXPECT_EQ(runner_test::HistoryRecords(History(p)), static_cast<size_t>(o.last - o.first + 1))
                << nox_test::ReadHostFile(History(p));
            for (int v = o.first; v <= o.last; ++v) {
                const std::string file = PackageFile(p, v);
                SCOPED_TRACE(file);
                EXPECT_EQ(nox_test::ReadHostFile(InstallFolder(p) + "/payload-" + std::to_string(v) + ".txt"),
                          "version " + std::to_string(v) + " of " + p.key + "_" + std::to_string(v) + "\n");
                const std::string msp = std::string(p.name) + "_" + std::to_string(v) + ".msp";
                if (killed) {
                    EXPECT_LE(runner_test::SuccessfulRuns(msp, before_), 1);
                } else {
                    EXPECT_EQ(runner_test::SuccessfulRuns(msp, before_), 1);
                    EXPECT_EQ(Count(downloads, "Update download was successful: " + file + "\r\n"), 1u);
                }
                if (HasFailure()) return;
            }
        }
        ExpectNothingPartial();
    }
    // No run folder of the runner, no downloaded file that is not the
    // published one, no process of the road.
    void ExpectNothingPartial() {
        EXPECT_TRUE(runner_test::RunFolders().empty());
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(updates_, ec)) {
            if (!e.is_regular_file()) continue;
            const std::string name = e.path().filename().string();
            if (name.rfind("AvailableUpdateInfoDll_x64.dll", 0) == 0) continue;
            const auto published = published_.find(name);
            EXPECT_NE(published, published_.end()) << "left in the updates folder: " << e.path();
            if (published != published_.end()) {
                EXPECT_EQ(Md5(e.path().string()), published->second) << e.path();
            }
        }
        EXPECT_FALSE(ManagerRuns());
    }

    // The second check: nothing is offered, nothing downloaded or installed.
    void ExpectSecondCheckOffersNothing() {
        std::map<std::string, size_t> records;
        for (const Offer& o : catalog_) records[o.product->key] = runner_test::HistoryRecords(History(*o.product));
        nginx_.ClearAccessLog();
        const std::set<std::string> before = installer_test::LogFolders();
        const std::string out = RunRoad();
        // One notice of the products' answers, in the order the utility asks.
        std::string notices = "notice ";
        for (const Product* p : {&kPyx, &kVSphere, &kReport})
            for (const Offer& o : catalog_)
                if (o.product == p)
                    notices +=
                        "No new update of " + plat::ToUtf8(updt::ProductRequestName(p->bit)) + " is available.\r\n\r\n";
        EXPECT_EQ(out, notices + "\nbox 144\nend\n") << UtilityLog();
        const std::string requests = Requests();
        EXPECT_EQ(Count(requests, ".exe "), 0u) << requests;
        EXPECT_NE(Count(requests, "AvailableUpdateInfoDll_x64.dll"), 0u) << requests;
        for (const Offer& o : catalog_) {
            EXPECT_EQ(runner_test::HistoryRecords(History(*o.product)), records[o.product->key]);
            EXPECT_EQ(Value(KeyOf(*o.product), L"UpdateVersionNumber"), std::to_wstring(o.last));
        }
        for (const std::string& f : installer_test::LogFolders()) {
            EXPECT_TRUE(before.count(f) || f.find("PatchPackage-") != std::string::npos) << "a patch ran: " << f;
        }
        EXPECT_FALSE(ManagerRuns());
    }

    nox_test::NginxPeer nginx_;
    std::vector<Offer> catalog_;
    std::map<std::string, std::string> published_;  // file name -> digest
    std::set<std::string> before_;
    std::string host_, served_, qorApp_, image_, updates_, why_;
    std::wstring home_;
};

// The whole road: the utility checks the three products, the update manager
// lists the 43 packages (the 40 of one product in three messages), downloads
// and verifies each once; the patches install through the runner and
// SuiteInstaller, the commander installing what the utility left; a second
// check offers nothing.
TEST_F(CatalogRoad, EveryOfferedPackageIsDownloadedAndInstalledOnce) {
    Publish(kWholeCatalog);
    ResetInstallation();
    const std::string out = RunRoad();
    const std::string log = UtilityLog();
    EXPECT_EQ(log.find("Fail to download patch"), std::string::npos) << log;
    EXPECT_EQ(out, "box 144\nend\n") << log;
    RunCommanderChain();
    ExpectEveryPackageInstalledOnce(false);
    EXPECT_EQ(VantorService().State(), static_cast<DWORD>(SERVICE_RUNNING));
    ExpectSecondCheckOffersNothing();
}

// A product whose signed description names no release is answered at once
// through the real update manager: no update of it (its text), nothing
// downloaded or installed, the road ended well before a client's time-out.
TEST_F(CatalogRoad, AProductWhoseDescriptionHasNoReleaseIsAnsweredAtOnce) {
    Publish({{&kReport, "", "", 1, 0, true}});
    ResetInstallation();
    const std::string out = RunRoad(std::chrono::seconds(90));
    EXPECT_EQ(out, "notice No new update of " + plat::ToUtf8(updt::ProductRequestName(kReport.bit)) +
                       " is available.\r\n\r\n\nbox 144\nend\n")
        << UtilityLog() << UpdatesLog();
    const std::string requests = Requests();
    EXPECT_NE(Count(requests, "AvailableUpdateInfoDll_x64.dll"), 0u) << requests;
    EXPECT_EQ(Count(requests, ".exe "), 0u) << requests;
    EXPECT_EQ(runner_test::HistoryRecords(History(kReport)), 0u);
    EXPECT_EQ(Value(KeyOf(kReport), L"UpdateVersionNumber"), L"3");
    EXPECT_TRUE(WaitForRoadEnd(std::chrono::seconds(60)));
    EXPECT_FALSE(ManagerRuns());
}

// The utility and the install commander started at once for the same
// downloaded release, in rounds with the commander a little later each time:
// the commander's chain and the utility's own install loop take the packages
// turn by turn, and each is installed once.
TEST_F(CatalogRoad, TheUtilityAndTheCommanderAtOnceInstallEachPackageOnce) {
    Publish(kSmallCatalog);
    ResetInstallation();
    // The packages downloaded (and installed) by a first whole road.
    ASSERT_EQ(RunRoad(), "box 144\nend\n") << UtilityLog();
    ASSERT_TRUE(WaitForRoadEnd(std::chrono::seconds(600))) << CommanderLog();
    const int rounds = nox_test::LongTests() ? 12 : 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RewindInstallation();
        const pid_t road = StartRoad("-", {"c"});
        ASSERT_GT(road, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(150 * round));
        StartCommander();
        int status = 0;
        ASSERT_EQ(::waitpid(road, &status, 0), road);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(nox_test::ReadHostFile(host_ + "/boxes.txt"), "box 144\nend\n") << UtilityLog();
        ASSERT_TRUE(WaitForRoadEnd(std::chrono::seconds(600))) << CommanderLog();
        for (const Offer& o : catalog_) {
            const Product& p = *o.product;
            SCOPED_TRACE(p.name);
            EXPECT_EQ(Value(KeyOf(p), L"UpdateVersionNumber"), std::to_wstring(o.last));
            EXPECT_EQ(runner_test::HistoryRecords(History(p)), static_cast<size_t>(o.last - o.first + 1));
            for (int v = o.first; v <= o.last; ++v) {
                const std::string msp = std::string(p.name) + "_" + std::to_string(v) + ".msp";
                EXPECT_EQ(runner_test::SuccessfulRuns(msp, before_), 1) << msp << UtilityLog() << CommanderLog();
            }
        }
        EXPECT_TRUE(runner_test::RunFolders().empty());
        // How often one of them found a package on its way under the other.
        std::printf("round %d: %zu packages passed over as another run's\n", round,
                    Count(UtilityLog() + CommanderLog(), "is being installed by another run"));
        if (HasFailure()) break;
    }
}

// The same road with a data root of 200 characters (the registry store, the
// named objects, the pipes and mailslots, the drives' folders): the test
// program again, that case alone, under such a root; the installation stays
// in this program's data root.
TEST(CatalogRoadLongRoot, TheWholeRoadServesADataRootOf200Characters) {
    if (std::getenv("NOX_CATALOG_ROAD_CHILD")) GTEST_SKIP() << "the child runs the road itself";
    std::string root = nox_test::MakeTempFolder("long");
    root += "/";
    while (root.size() < 199) root += 'r';
    root.resize(199);
    root += "x";  // 200 characters
    ASSERT_EQ(root.size(), 200u);
    fs::create_directories(root);
    fs::create_directories(root + "/resolver");
    nox_test::WriteHostFile(root + "/resolver/hosts", "");
    const std::string home = nox_test::MakeTempFolder("home");
    ::setenv("NOX_CATALOG_ROAD_HOME", home.c_str(), 1);
    ::setenv("NOX_CATALOG_ROAD_CHILD", "1", 1);
    const std::string& saved = plat::DataRoot();
    ::setenv("NOX_DATA_ROOT", root.c_str(), 1);
    const std::string output = home + "/child.out";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            (void)::dup2(fd, 1);
            (void)::dup2(fd, 2);
        }
        ::execl("/proc/self/exe", "CatalogRoad",
                "--gtest_filter=CatalogRoad.EveryOfferedPackageIsDownloadedAndInstalledOnce",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setenv("NOX_DATA_ROOT", saved.c_str(), 1);
    ::unsetenv("NOX_CATALOG_ROAD_CHILD");
    ::unsetenv("NOX_CATALOG_ROAD_HOME");
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string text = nox_test::ReadHostFile(output);
    std::fputs(text.c_str(), stdout);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the road under " << root << " ended with " << status;
    std::error_code ec;
    fs::remove_all(fs::path(root).parent_path(), ec);
    fs::remove_all(home, ec);
    if (text.find("[  SKIPPED ]") != std::string::npos)
        GTEST_SKIP() << "the road's case was skipped (its output above)";
    EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos);
}

// A point of the road: the process killed, once the road shows the sign.
struct KillPoint {
    const char* name;
    const char* victim;  // a process name; "manager" for the update manager
    enum Sign { Process, Request, LogLine } sign;
    const char* text;  // the process seen, the request served or the update log's line
    bool commander;    // on the commander's chain (else on the utility's road)
};
const KillPoint kKillPoints[] = {
    {"the utility as the update manager starts", "PatchSetupRoadP", KillPoint::Process, "manager", false},
    {"the update manager as the first description is served", "manager", KillPoint::Request,
     "AvailableUpdateInfoDll_x64.dll 200", false},
    {"the update manager as the first package is served", "manager", KillPoint::Request, ".exe 200", false},
    {"the utility as the first package is served", "PatchSetupRoadP", KillPoint::Request, ".exe 200", false},
    {"the update manager as a download's status is written", "manager", KillPoint::LogLine,
     "Updating status for update:", false},
    {"the update manager as the second package of the release is served", "manager", KillPoint::Request,
     "pyx_5.exe 200", false},
    {"the utility as its first patch starts", "PatchSetupRoadP", KillPoint::Process, "PatchPackageRun", false},
    {"the package runner of the utility", "PatchPackageRun", KillPoint::Process, "PatchPackageRun", false},
    {"SuiteInstaller started by the utility", "SuiteInstaller", KillPoint::Process, "SuiteInstaller", false},
    {"the commander as it starts its patch", "UpdateInstaller", KillPoint::Process, "PatchPackageRun", true},
};

class CatalogRoadKilled : public CatalogRoad {
protected:
    // Whether the road shows the point's sign now.
    bool SignShown(const KillPoint& point, const std::map<pid_t, std::string>& processes) const {
        switch (point.sign) {
            case KillPoint::Process: {
                const std::string name = std::string(point.text) == "manager" ? image_ : point.text;
                for (const auto& [pid, n] : processes)
                    if (n == name) return true;
                return false;
            }
            case KillPoint::Request:
                return Requests().find(point.text) != std::string::npos;
            case KillPoint::LogLine:
                return UpdatesLog().find(point.text) != std::string::npos;
        }
        return false;
    }
    // Kills the point's victim once its sign shows, while any process of the
    // road runs; true when it was killed.
    bool KillAt(const KillPoint& point) {
        const std::string victim = std::string(point.victim) == "manager" ? image_ : point.victim;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (std::chrono::steady_clock::now() < until) {
            const auto processes = runner_test::Descendants();
            bool road = false;
            for (const auto& [pid, name] : processes) road = road || kRoadPrograms.count(name) || name == image_;
            if (!road) return false;
            if (SignShown(point, processes)) {
                for (const auto& [pid, name] : processes) {
                    if (name != victim) continue;
                    // Held by a descriptor of its own, so that a reused id is never hit.
                    const plat::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
                    const auto now = runner_test::Descendants();
                    if (process.Get() < 0 || !now.count(pid) || now.at(pid) != victim) continue;
                    if (::syscall(SYS_pidfd_send_signal, process.Get(), SIGKILL, nullptr, 0) == 0) return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

// SIGKILL of the utility, the update manager, the package runner,
// SuiteInstaller and the commander at ten points of the road; then the road
// again (as the user starts it: until it ends with its final box) and the
// commander's chain: each package installed once, nothing partial left. The
// short form takes every third point (a different third in each process);
// NOX_LONG_TESTS=1 all ten, NOX_CATALOG_ROAD_POINT=<index> one.
TEST_F(CatalogRoadKilled, KilledAtTenPointsTheNextRunInstallsEachPackageOnce) {
    Publish(kSmallCatalog);
    const size_t count = sizeof kKillPoints / sizeof kKillPoints[0];
    const size_t offset = static_cast<size_t>(::getpid()) % 3;
    // NOX_CATALOG_ROAD_POINT=<index> takes that point alone.
    const char* only = std::getenv("NOX_CATALOG_ROAD_POINT");
    int hits = 0, rounds = 0;
    for (size_t i = 0; i < count; ++i) {
        if (only) {
            if (std::strtoul(only, nullptr, 10) != i) continue;
        } else if (!nox_test::LongTests() && i % 3 != offset) {
            continue;
        }
        const KillPoint& point = kKillPoints[i];
        SCOPED_TRACE(point.name);
        ++rounds;
        ResetInstallation();
        bool killed = false;
        if (point.commander) {
            ASSERT_EQ(RunRoad(), "box 144\nend\n") << UtilityLog();
            StartCommander();
            killed = KillAt(point);
        } else {
            const pid_t road = StartRoad();
            ASSERT_GT(road, 0);
            killed = KillAt(point);
            int status = 0;
            (void)::waitpid(road, &status, 0);
        }
        hits += killed ? 1 : 0;
        // What the killed run left running ends on its own.
        EXPECT_TRUE(WaitForRoadEnd(std::chrono::seconds(120)));
        // Runs until one ends with the final box (after the notices of the
        // products with nothing new, when the killed run got that far).
        std::string out;
        for (int run = 0; run < 3 && !runner_test::RoadEndedWithFinalBox(out); ++run) out = RunRoad();
        ASSERT_TRUE(runner_test::RoadEndedWithFinalBox(out)) << out << UtilityLog();
        RunCommanderChain();
        ExpectEveryPackageInstalledOnce(true);
        if (HasFailure()) break;
    }
    std::printf("%d of %d points killed a process of the road\n", hits, rounds);
    EXPECT_GT(hits, 0);
}

}  // namespace
