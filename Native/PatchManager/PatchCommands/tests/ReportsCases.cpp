/*
 * Drives CReportGenerator from product lists built in memory to the XML files it writes, then
 * reads these back with XPath queries, text searches and, where installed, xmllint. The Reports
 * fixture points the generator at the Rep folder and seeds the installed versions in the registry;
 * the cases choose package versions against those numbers to make a package newer or not. Product
 * and Package build the lists, and Select fetches one value from the status file. The release
 * filter is a global that outlives a call, so it must be set before generating and emptied
 * afterwards.
 */
#include <sys/stat.h>

#include "FaultFs.h"
#include "Mailslots.h"
#include "PatchReports.h"
#include "UpdateFixture.h"
#include "XmlHelpers.h"

namespace {

using patch_test::UpdateCore;
using patch_test::Wide;

class Reports : public UpdateCore {
protected:
    // The base goes first, as it prepares the home and the process state. An old status file is
    // removed so that one found later was written by the case itself.
    void SetUp() override {
        UpdateCore::SetUp();
        ::mkdir((patch_test::KroHost() + "Rep").c_str(), 0700);
        (void)std::remove(StatusHost().c_str());
        // Names the subfolder that receives the status file, here Rep/Status.xml below the update
        // manager folder; StatusHost has to match it.
        generator_.ComponentWord = L"Rep";
        // Package ids with "Report" read the "\Report" key.
        patch_test::SetRegistryText(std::wstring(patch_test::kRootKey) + L"\\Report", L"UpdateVersionNumber", L"10");
        // The manager's own installed version, against which a package's
        // LastRebootableUpdateVersion is weighed. RebootRows replaces it for each row.
        patch_test::SetRegistryText(std::wstring(patch_test::kRootKey) + L"\\Version", L"UpdateVersionNumber", L"7");
    }
    // The files go before the base's TearDown, which removes the Rep folder with rmdir and so
    // needs it empty.
    void TearDown() override {
        (void)std::remove(StatusHost().c_str());
        (void)std::remove((patch_test::KroHost() + "CheckUpdateReport.xml").c_str());
        UpdateCore::TearDown();
    }
    static std::string StatusHost() { return patch_test::KroHost() + "Rep/Status.xml"; }
    // The id decides which installed version counts: with Report in it, the package is compared
    // with the 10 stored in SetUp, so 11 is newer while 10 and 9 are not.
    static CPatchInfo* Package(const wchar_t* id, int version, int reboot = 0, int lastRebootable = 0) {
        auto* p = new CPatchInfo();
        p->SetAttribute(L"Id", id);
        p->UpdateVersionNumber = version;
        p->RebootRequired = reboot;
        p->LastRebootableUpdateVersion = lastRebootable;
        // The ampersand is there to show escaping: the file must hold it as an entity, and a query
        // must give it back as plain text.
        p->SetAttribute(L"Desc", L"Fixes & more");
        p->SetAttribute(L"PublishedDate", L"12/31/2026");
        return p;
    }
    static CProduct* Product(const wchar_t* id, const wchar_t* servicePack = L"") {
        auto* p = new CProduct();
        p->SetAttribute(L"ProductID", id);
        p->SetAttribute(L"Name", L"ProductX");
        p->SetAttribute(L"MajorVersion", L"1");
        p->SetAttribute(L"MinorVersion", L"2");
        p->SetAttribute(L"ServicePack", servicePack);
        return p;
    }
    // The text of the first node the query selects in the status file.
    static std::wstring Select(const wchar_t* xpath) {
        // Loaded afresh on each call, so the query sees what is on disk now. The two bracketed
        // markers keep a missing file apart from a missing node, and both apart from empty text.
        XmlRef<IXMLDOMDocument> doc(XmlLoadFromFile(Wide(StatusHost()).c_str()));
        if (!doc) return L"<no file>";
        XmlRef<IXMLDOMNode> node(XmlSelectSingleNode(doc.get(), xpath));
        if (!node) return L"<none>";
        wchar_t value[300];
        int capacity = 300;
        // An attribute has a value of its own. An element has none in the DOM, so its text comes
        // from the second call.
        if (XmlGetNodeValue(node.get(), value, &capacity)) return value;
        std::wstring text;
        return XmlGetElementString(node.get(), &text) ? text : L"";
    }
    CReportGenerator generator_;
};

TEST_F(Reports, ANewerPackageStaysWithItsStates) {
    CProductList list;
    auto* product = Product(L"44444005120");
    product->AddPatchInfo(Package(L"P-Report-2", 11, 1, -1));
    list.AddProduct(product);
    ASSERT_EQ(1, generator_.GenerateStatusXml(&list));
    ASSERT_TRUE(plat::PathExists(Wide(StatusHost())));
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(StatusHost()));
    // The position must be 0 and not just any hit: nothing, not even a byte order mark, may stand
    // before the declaration.
    EXPECT_EQ(0u, nox_test::ReadHostFile(StatusHost()).find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_EQ(L"ProductX", Select(L"/Product/@Name"));
    EXPECT_EQ(L"1.0", Select(L"/Product/@SchemaVersion"));
    EXPECT_EQ(L"<none>", Select(L"/Product/Release/@ServicePack")) << "no service pack, no attribute";
    // Package sets none of the three status values, so those checked here arise in the library for
    // a package newer than the installed one.
    EXPECT_EQ(L"-1", Select(L"/Product/Release/Package/InstallStatus"));
    EXPECT_EQ(L"1", Select(L"/Product/Release/Package/RebootRequired"));
    EXPECT_EQ(L"1", Select(L"/Product/Release/Package/AvailableStatus"));
    EXPECT_EQ(L"-1", Select(L"/Product/Release/Package/DownloadStatus"));
    EXPECT_EQ(L"Fixes & more", Select(L"/Product/Release/Package/Desc"));
    EXPECT_EQ(L"12/31/2026", Select(L"/Product/Release/Package[@Id='P-Report-2']/@PublishedDate"));
    // The elements in their order.
    XmlRef<IXMLDOMDocument> doc(XmlLoadFromFile(Wide(StatusHost()).c_str()));
    XmlRef<IXMLDOMNode> package(XmlSelectSingleNode(doc.get(), L"/Product/Release/Package"));
    const wchar_t* order[] = {L"Desc",         L"Downloadedlocation",  L"UpdateURL",       L"RebootRequired",
                              L"Size",         L"UpdateVersionNumber", L"AvailableStatus", L"DownloadStatus",
                              L"InstallStatus"};
    // The exact count rules out an extra element beside the nine named ones, and it ends the case
    // before the loop could use a missing child.
    ASSERT_EQ(9, XmlGetChildElementCount(package.get()));
    for (int i = 0; i < 9; ++i) {
        XmlRef<IXMLDOMElement> e(XmlGetChildElementAt(package.get(), i));
        XmlRef<IXMLDOMElement> byName(XmlGetChildElementByName(package.get(), order[i]));
        // Compares the nodes themselves: the child at position i has to be the very one found by
        // the name at position i.
        EXPECT_EQ(e->Node(), byName->Node()) << order[i];
    }
    EXPECT_EQ(0, g_bIsDeleteStatusXml);
}

TEST_F(Reports, AnInstalledOrOlderPackageLeavesNoStatusFile) {
    // 10 equals the installed version and 9 lies below it, so equal already counts as installed.
    // Having nothing to report is still a success, hence the answer 1 without a file.
    for (int version : {10, 9}) {
        CProductList list;
        auto* product = Product(L"44444005120", L"3");
        product->AddPatchInfo(Package(L"P-Report-1", version));
        list.AddProduct(product);
        EXPECT_EQ(1, generator_.GenerateStatusXml(&list)) << version;
        EXPECT_FALSE(plat::PathExists(Wide(StatusHost()))) << version;
        EXPECT_EQ(0, g_bIsDeleteStatusXml);
    }
}

TEST_F(Reports, RebootRows) {
    struct Case {
        int reboot;
        int lastRebootable;
        const wchar_t* installedManager;
        const wchar_t* expected;
    };
    // With reboot 1, a last rebootable version of -1 keeps the request. Otherwise it is weighed
    // against the installed manager: 5 against 7 is already covered and gives 0, while 5 against 3
    // is still ahead and gives 1. The row with reboot 0 gives 0.
    const Case cases[] = {
        {1, -1, L"7", L"1"},
        {1, 5, L"7", L"0"},
        {1, 5, L"3", L"1"},
        {0, -1, L"3", L"0"},
    };
    for (const Case& c : cases) {
        patch_test::SetRegistryText(std::wstring(patch_test::kRootKey) + L"\\Version", L"UpdateVersionNumber",
                                    c.installedManager);
        CProductList list;
        auto* product = Product(L"44444005120");
        // Version 20 is above the installed 10, so the package is kept in each row and the query
        // has a node to read.
        product->AddPatchInfo(Package(L"P-Report-3", 20, c.reboot, c.lastRebootable));
        list.AddProduct(product);
        ASSERT_EQ(1, generator_.GenerateStatusXml(&list));
        EXPECT_EQ(c.expected, Select(L"/Product/Release/Package/RebootRequired"))
            << c.reboot << " " << c.lastRebootable << " " << c.installedManager;
    }
}

TEST_F(Reports, AnEmptyListAndTheCheckUpdateReport) {
    CProductList empty;
    ASSERT_EQ(1, generator_.GenerateStatusXml(&empty));
    // A list without products still produces a file, under a default name and without a release,
    // unlike a list whose package is merely not newer.
    EXPECT_EQ(L"ZQ Lumeno Vantor", Select(L"/Product/@Name"));
    EXPECT_EQ(L"<none>", Select(L"/Product/Release"));

    const std::string report = patch_test::KroHost() + "CheckUpdateReport.xml";
    CProductList list;
    auto* product = Product(L"44444005120", L"3");
    product->AddPatchInfo(Package(L"P-Report-4", 20));
    list.AddProduct(product);
    // Both types answer 1 yet write nothing, so the answer alone does not show that a report
    // exists.
    for (auto type : {DOWNLOADED_REPORT, INSTALLED_REPORT}) {
        EXPECT_EQ(1, generator_.GenerateReport(&list, type));
        EXPECT_FALSE(plat::PathExists(Wide(patch_test::KroHost() + "DownloadReport.xml")));
        EXPECT_FALSE(plat::PathExists(Wide(patch_test::KroHost() + "InstalledReport.xml")));
    }
    gszProductRelease[0] = L'\0';
    EXPECT_EQ(1, generator_.GenerateReport(&list, CHECK_UPDATE_REPORT));
    std::string text = nox_test::ReadHostFile(report);
    EXPECT_EQ(std::string::npos, text.find("<Release")) << "an empty filter selects nothing";
    EXPECT_NE(std::string::npos, text.find("ZQ Lumeno Vantor"));
    std::wcscpy(gszProductRelease, L"All");
    EXPECT_EQ(1, generator_.GenerateCheckUpdateReport(&list));
    text = nox_test::ReadHostFile(report);
    EXPECT_NE(std::string::npos, text.find("ServicePack=\"3\""));
    EXPECT_NE(std::string::npos, text.find("<Desc>Fixes &amp; more</Desc>"));
    // This report leaves out the install state that the status file carries for a package.
    EXPECT_EQ(std::string::npos, text.find("InstallStatus"));
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(report));
    // The fixture does not reset this filter. Left at All, it would reach later cases, including
    // the one that expects it empty at load.
    gszProductRelease[0] = L'\0';
}

TEST_F(Reports, AFailedSaveAnswers0WithItsLineAndActivity) {
    CProductList list;
    auto* product = Product(L"44444005120");
    product->AddPatchInfo(Package(L"P-Report-5", 30));
    list.AddProduct(product);
    // A run without faults leaves a good file behind, so the failing run has an old one to delete.
    ASSERT_EQ(1, generator_.GenerateStatusXml(&list));
    // The first of the web services' mailslots, read here.
    plat::MailslotReader web;
    // Created before the failing run, because a message sent while the mailslot does not exist
    // would be lost.
    ASSERT_EQ(0u, web.Create(L"\\\\.\\mailslot\\D4CD36EA-A58E-41e7-8523-C7A52642DB05"));
    nox_test::FaultFs fs;
    {
        nox_test::ScopedFs use(fs);
        fs.FailWrites(ERROR_DISK_FULL, L"Status.xml");
        EXPECT_EQ(0, generator_.GenerateStatusXml(&list));
    }
    EXPECT_NE(std::string::npos, LogText().find("[C]  \tFailed to generate status.xml file."));
    EXPECT_FALSE(plat::PathExists(Wide(StatusHost()))) << "the old file was deleted first; no torn one";
    std::string record;
    ASSERT_EQ(0u, web.Read(&record, 4096, 1000)) << "activity message 524 was sent";
    // The level is the record's first byte as a number, not the digit as text.
    EXPECT_EQ(5, record[0]) << "at level 5";
    // As a folder this would lead above the update manager folder, so the call answers 0.
    generator_.ComponentWord = L"..";
    EXPECT_EQ(0, generator_.GenerateStatusXml(&list)) << "the subfolder is one folder name";
}

}  // namespace
