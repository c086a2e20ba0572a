// Checks and downloads of every plug-in build, loaded as the host loads it,
// against the loopback update server in the maker's and the staging layout.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Files.h"
#include "HostAccounts.h"
#include "HostState.h"
#include "Ini.h"
#include "PatchCommandsGlobals.h"
#include "PatchLog.h"
#include "PatchPlugin.h"
#include "ProductRecords.h"
#include "Registry.h"
#include "Requests.h"
#include "SignedImages.h"
#include "TestSupport.h"
#include "Text.h"
#include "Token.h"
#include "UpdateFixture.h"
#include "UpdateServer.h"
#include "WinTrust.h"

namespace {

using patch_test::Layout;
using patch_test::Signer;
using patch_test::UpdateServer;

using patch_test::kHome;

struct Build {
    const char* file;
    const char* productId;
    const char* componentWord;
    const char* productName;
    const char* folder;  // the product folder on the server
};

const Build kBuilds[] = {
    {"libCommonPatchPlugin.so", "44444005", "Common", "ZQ Lumeno Nox Common", "common"},
    {"libStandbyPatchPlugin.so", "44444002", "PYX", "ZQ Lumeno Nox Standby", "standby"},
    {"libManagerPatchPlugin.so", "44444001", "DOV", "ZQ Lumeno Nox Manager", "manager"},
    {"libReportPatchPlugin.so", "44444004", "Reporting", "ZQ Lumeno Nox Reporting", "reporting"},
    {"libVspherePatchPlugin.so", "44444003", "VSphere", "ZQ Lumeno Nox vSphere", "vsphere"},
};

std::string Kro() { return nox_test::ProgramFolder() + "/"; }

IProductManagerInterface* (*ManagerOf(const Build& build))() {
    void* library = ::dlopen((std::string(NOX_PLUGIN_DIR) + "/" + build.file).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(nullptr, library) << ::dlerror();
    return library ? reinterpret_cast<IProductManagerInterface* (*)()>(::dlsym(library, "GetProductManager")) : nullptr;
}

stRequest Request(const Build& build, const wchar_t* command, const wchar_t* packageId = nullptr) {
    std::vector<const wchar_t*> packages;
    if (packageId) packages.push_back(packageId);
    return plugin_test::OneReleaseRequest(L"UICommand", command, plat::FromUtf8(build.productName).c_str(), L"1",
                                          packages);
}

// One request through a new product manager, as the host runs it.
std::unique_ptr<CProductList> Serve(IProductManagerInterface* (*make)(), stRequest request, int& ok) {
    IProductManagerInterface* manager = make();
    ok = 1;
    if (!manager || !manager->Initialise()) {
        ok = 0;
        delete manager;
        return nullptr;
    }
    std::unique_ptr<CProductList> list(manager->Execute(&request, ok));
    delete manager;
    // The commands ran under the stored admin account.
    (void)RevertToSelf();
    return list;
}

std::string Canonical(const std::string& hostPath) {
    std::string out;
    if (nox_test::RunProgram({"xmllint", "--c14n", hostPath}, &out) != 0) return "(not XML) " + out;
    return out;
}

// Each case: the update core's test home, the download server, the stored
// admin account the commands run under, an updates folder it may write.
class PluginRoads : public patch_test::UpdateCore {
protected:
    static void SetUpTestSuite() { plugin_test::InitialiseHostLocks(); }
    void SetUp() override {
        UpdateCore::SetUp();
        server_ = UpdateServer::Get(&why_);
        if (!server_) GTEST_SKIP() << why_;
        if (!nox_test::XmllintInstalled()) GTEST_SKIP() << "xmllint missing";
        why_ = nox_test::AccountTestsUnavailable();
        if (!why_.empty()) GTEST_SKIP() << "account tests skipped: " << why_;
        ASSERT_NO_FATAL_FAILURE(patch_test::StoreHostAdmin(&account_, "cu", "Cu-p4ss!w0rd"));
        ASSERT_EQ(0u, plat::SetTrustAnchorsFile(plat::FromUtf8(server_->TrustAnchor())));
        updates_ = patch_test::SharedUpdatesFolder();
    }
    void TearDown() override {
        (void)RevertToSelf();
        std::vector<std::string> words;
        for (const Build& b : kBuilds) words.push_back(b.componentWord);
        patch_test::RemoveHomeFiles(words);
        UpdateCore::TearDown();
    }
    // A fresh home for the build against the layout's server.
    void MakeHome(const Build& build, Layout layout, const std::string& extraSettings = "") {
        std::vector<std::string> words;
        for (const Build& b : kBuilds) words.push_back(b.componentWord);
        patch_test::RemoveHomeFiles(words);
        patch_test::HomeProduct product;
        product.name = build.productName;
        product.folder = build.folder;
        product.managedId = build.productId;
        patch_test::WriteClientXml({product});
        patch_test::WriteProductCodes({product});
        patch_test::WriteServerSettings(layout == Layout::Staging ? 1 : 0, "HTTP", server_->Port(),
                                        updates_ + "\\QorAppUpdates", extraSettings);
    }
    // One package of the build's release 1.0.0, signed by the maker, in the
    // server's description of the product.
    void PublishOne(const Build& build, const std::string& update, const std::string& bytes, const char* id,
                    int version, patch_test::PublishedPackage* package) {
        ASSERT_TRUE(server_->PublishPackage(build.folder, update, bytes, Signer::Maker, package, &why_)) << why_;
        const std::string xml = patch_test::DescriptionXml(
            build.productName, {{"1", "0", "0", {patch_test::SpecOf(*package, id, version)}}});
        ASSERT_TRUE(server_->PublishDescription(build.folder, xml, Signer::Maker, 1767225600, &why_)) << why_;
    }
    std::string Setting(const Build& build, const wchar_t* key) {
        return plat::ToUtf8(plat::GetPrivateProfileString(plat::FromUtf8(build.productName), key, L"(none)",
                                                          plat::FromUtf8(Kro() + "PMSettings.INI")));
    }
    // Whether the update log since its last clearing shows a transfer of the file.
    static bool Fetched(const std::string& update) {
        for (const std::string& line : patch_test::Lines(LogText()))
            if (line.find("File to Download: ") != std::string::npos && line.find("/" + update) != std::string::npos)
                return true;
        return false;
    }
    std::string PackageHost(const Build& build, const std::string& update) const {
        return updates_ + "/QorAppUpdates/" + build.folder + "/" + update;
    }
    UpdateServer* server_ = nullptr;
    std::unique_ptr<nox_test::HostAccount> account_;
    std::string updates_;
    std::string why_;
};

TEST_F(PluginRoads, EveryBuildChecksAndDownloadsInBothLayouts) {
    const time_t modified = 1767225600 + 3723;  // 2026-01-01 01:02:03 UTC
    for (const Build& build : kBuilds) {
        for (Layout layout : {Layout::Vendor, Layout::Staging}) {
            SCOPED_TRACE(std::string(build.file) + (layout == Layout::Vendor ? " vendor" : " staging"));
            MakeHome(build, layout);
            auto make = ManagerOf(build);
            ASSERT_NE(nullptr, make);
            patch_test::PublishedPackage package;
            ASSERT_TRUE(server_->PublishPackage(build.folder, std::string("Fix_") + build.folder + ".exe",
                                                std::string("payload of ") + build.folder, Signer::Maker, &package,
                                                &why_))
                << why_;
            const std::string xml = patch_test::DescriptionXml(
                build.productName, {{"1", "0", "0", {patch_test::SpecOf(package, "PKG1", 5)}}});
            ASSERT_TRUE(server_->PublishDescription(build.folder, xml, Signer::Maker, modified, &why_)) << why_;
            const std::string key = std::string(build.productId) + "100";

            // The check writes the information file of the build's component
            // word, the server's stamp and the status file, and offers the
            // package; the component's record of downloaded updates is made
            // before its commands run, empty.
            const std::string folder = Kro() + build.componentWord + "/";
            ASSERT_FALSE(plat::PathExists(plat::FromUtf8(folder + "AlreadyDownloadedUpdateInfo.xml")));
            int ok = 1;
            std::unique_ptr<CProductList> offered = Serve(make, Request(build, L"101"), ok);
            ASSERT_EQ(1, ok) << LogText();
            EXPECT_NE(std::string::npos,
                      nox_test::ReadHostFile(folder + "AlreadyDownloadedUpdateInfo.xml")
                          .find("<Product Name=\"ZQ Lumeno Nox\" SchemaVersion=\"1.0\" Server=\"\"/>"));
            ASSERT_NE(nullptr, offered) << LogText();
            const CProduct* product = offered->Find(plat::FromUtf8(key));
            ASSERT_NE(nullptr, product);
            EXPECT_EQ(1u, product->Patches().count(L"PKG1"));
            const std::string expected = nox_test::MakeTempFolder("xml") + "/expected.xml";
            nox_test::WriteHostFile(expected, xml);
            EXPECT_EQ(Canonical(expected), Canonical(folder + "AvailableUpdateInfo.xml"));
            char date[16], time[16];
            tm utc{};
            (void)gmtime_r(&modified, &utc);
            std::strftime(date, sizeof date, "%Y%m%d", &utc);
            std::strftime(time, sizeof time, "%H%M%S", &utc);
            EXPECT_EQ(layout == Layout::Vendor ? std::string(date) : "0", Setting(build, L"Date"));
            EXPECT_EQ(layout == Layout::Vendor ? std::string(time) : "0", Setting(build, L"Time"));
            EXPECT_EQ(0, nox_test::RunXmllint(folder + "Status.xml"));
            const std::string information = nox_test::ReadHostFile(folder + "AvailableUpdateInfo.xml");

            // The package's download, then no second transfer of it.
            std::unique_ptr<CProductList> downloaded = Serve(make, Request(build, L"102", L"PKG1"), ok);
            ASSERT_EQ(1, ok) << LogText();
            EXPECT_EQ(package.bytes, nox_test::ReadHostFile(PackageHost(build, package.update)));
            const std::string record = nox_test::ReadHostFile(folder + "AlreadyDownloadedUpdateInfo.xml");
            EXPECT_NE(std::string::npos, record.find("PKG1")) << record;
            EXPECT_TRUE(Fetched(package.update));

            ClearLogs();
            (void)Serve(make, Request(build, L"102", L"PKG1"), ok);
            EXPECT_EQ(1, ok);
            EXPECT_FALSE(Fetched(package.update)) << LogText();
            EXPECT_NE(std::string::npos, LogText().find(package.update + " update is already downloaded."));
            // The unchanged library is not fetched again: the information file and the stamp stay.
            EXPECT_EQ(information, nox_test::ReadHostFile(folder + "AvailableUpdateInfo.xml"));
            EXPECT_EQ(layout == Layout::Vendor ? std::string(date) : "0", Setting(build, L"Date"));

            // A package changed on disk counts as not downloaded and is fetched again.
            nox_test::WriteHostFile(PackageHost(build, package.update), "changed");
            ClearLogs();
            (void)Serve(make, Request(build, L"102", L"PKG1"), ok);
            EXPECT_EQ(1, ok);
            EXPECT_EQ(package.bytes, nox_test::ReadHostFile(PackageHost(build, package.update)));
            EXPECT_TRUE(Fetched(package.update));
            server_->Unpublish(build.folder, package.update);
        }
    }
}

// A record of downloaded updates that no longer loads is made anew, and the
// download records into it.
TEST_F(PluginRoads, ADamagedRecordOfDownloadsIsMadeAnew) {
    const Build& build = kBuilds[1];
    MakeHome(build, Layout::Vendor);
    const std::string record = Kro() + build.componentWord + "/AlreadyDownloadedUpdateInfo.xml";
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::FromUtf8(Kro() + build.componentWord)));
    nox_test::WriteHostFile(record, "<Product Name=\"damaged");
    patch_test::PublishedPackage package;
    ASSERT_NO_FATAL_FAILURE(PublishOne(build, "Fix_again.exe", "again", "PKG2", 4, &package));
    auto make = ManagerOf(build);
    ASSERT_NE(nullptr, make);
    int ok = 1;
    (void)Serve(make, Request(build, L"101"), ok);
    ASSERT_EQ(1, ok) << LogText();
    EXPECT_NE(std::string::npos, LogText().find("Deleting corrupted downloaded xml file"));
    (void)Serve(make, Request(build, L"102", L"PKG2"), ok);
    ASSERT_EQ(1, ok) << LogText();
    EXPECT_EQ(0, nox_test::RunXmllint(record));
    EXPECT_NE(std::string::npos, nox_test::ReadHostFile(record).find("PKG2")) << nox_test::ReadHostFile(record);
    server_->Unpublish(build.folder, package.update);
}

TEST_F(PluginRoads, ACheckOfAReleaseNotOfferedAnswersNoListWithSuccess) {
    const Build& build = kBuilds[0];
    MakeHome(build, Layout::Vendor);
    auto make = ManagerOf(build);
    ASSERT_NE(nullptr, make);
    patch_test::PublishedPackage package;
    ASSERT_NO_FATAL_FAILURE(PublishOne(build, "Fix_other.exe", "payload", "PKG1", 5, &package));
    stRequest request = Request(build, L"101");
    CopyRecordText(request.products[0].releases[0].MajorVersion, L"2");
    int ok = 1;
    EXPECT_EQ(nullptr, Serve(make, request, ok));
    EXPECT_EQ(1, ok);
    // The check itself ran: the information file is there.
    EXPECT_FALSE(nox_test::ReadHostFile(Kro() + build.componentWord + "/AvailableUpdateInfo.xml").empty());
    server_->Unpublish(build.folder, package.update);
}

TEST_F(PluginRoads, ACheckWithAutomaticDownloadFetchesWhatItOffers) {
    const Build& build = kBuilds[3];
    MakeHome(build, Layout::Vendor, "[Schedule]\nAutoDownload=1\n");
    auto make = ManagerOf(build);
    ASSERT_NE(nullptr, make);
    patch_test::PublishedPackage package;
    ASSERT_NO_FATAL_FAILURE(PublishOne(build, "Fix_auto.exe", "automatic", "AUTO1", 3, &package));
    int ok = 1;
    std::unique_ptr<CProductList> list = Serve(make, Request(build, L"101"), ok);
    ASSERT_EQ(1, ok) << LogText();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(package.bytes, nox_test::ReadHostFile(PackageHost(build, package.update)));
    const std::string record = nox_test::ReadHostFile(Kro() + build.componentWord + "/AlreadyDownloadedUpdateInfo.xml");
    EXPECT_NE(std::string::npos, record.find("AUTO1")) << record;
    server_->Unpublish(build.folder, package.update);
}

}  // namespace
