/*
 * Checks how the update core turns the settings, the client file and the status file into folder
 * paths and version text. The cases write their input files into the test program's own folder,
 * set gszCurrentProduct where a product must be looked up, then compare both the answer and the
 * text in the buffer. The last case runs the report generator first, so that the reader is tested
 * on a file the writer really made. The fixture removes the settings and client files around a
 * case, so a case has to set up the inputs it needs itself.
 */
#include <sys/stat.h>

#include "PatchPaths.h"
#include "PatchReports.h"
#include "Paths/StatusPaths.h"
#include "UpdateFixture.h"

namespace {

using patch_test::UpdateCore;
using patch_test::Wide;

// Puts a decoy product named Other ahead of the one asked for, so a lookup that simply took the
// first product would answer /other/ and fail. The product text goes into the attribute as it
// stands; the caller must escape XML's special characters itself.
void WriteClient(const std::string& downloadInfo, const char* product = "ProductX") {
    nox_test::WriteHostFile(patch_test::KroHost() + "PMClient.xml",
                            std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<client><product Name=\"Other\">"
                                        "<downloadinfo><e Name=\"HTTP\"><pathonsource>/other/</pathonsource></e>"
                                        "</downloadinfo></product><product Name=\"") +
                                product + "\"><downloadinfo>" + downloadInfo + "</downloadinfo></product></client>");
}

std::string Element(const char* name, const char* path) {
    return std::string("<d Name=\"") + name + "\"><pathonsource>" + path + "</pathonsource></d>";
}

TEST_F(UpdateCore, UpdatesRootFromTheSettings) {
    wchar_t out[MAX_PATH];
    EXPECT_EQ(0, GetPatchesRootPath(out)) << "no settings file";
    struct Case {
        const char* setting;
        int answer;
        const wchar_t* root;
    };
    const Case cases[] = {
        {"D:\\Updates\\QorAppUpdates", 1, L"D:\\Updates\\"},
        {"D:\\Updates\\qorappupdates", 1, L"D:\\Updates\\"},
        {"D:\\Updates", 1, L"D:\\Updates\\"},
        {"", 1, L"C:\\ZQ\\\\"},
        {"Updates", 0, nullptr},
    };
    for (const Case& c : cases) {
        WriteSettings(std::string("[QorAppUpdates]\npath=") + c.setting + "\n");
        // Refilled on each pass: the first three rows expect the same root, so text left over from
        // the row before could otherwise satisfy the comparison.
        std::wcscpy(out, L"untouched");
        EXPECT_EQ(c.answer, GetPatchesRootPath(out)) << c.setting;
        if (c.root) {
            EXPECT_STREQ(c.root, out) << c.setting;
        }
    }
    // The log is cleared in SetUp and not between rows, so it still holds the line from the
    // refused row.
    EXPECT_NE(std::string::npos, LogText().find("Invalid path Updates for updates."));
}

TEST_F(UpdateCore, PathOnSourceByProtocol) {
    std::wcscpy(gszCurrentProduct, L"ProductX");
    wchar_t out[MAX_PATH];
    EXPECT_EQ(0, GetPathOnSource(out)) << "no PMClient.xml";
    WriteClient(Element("HTTP", "/updates/Common/"));
    ASSERT_EQ(1, GetPathOnSource(out)) << "one element, no protocol setting";
    EXPECT_STREQ(L"/updates/Common/", out);
    // Three different paths tell which element was chosen. The one for ftp stands in the middle,
    // so taking the first or the last could not pass by accident.
    WriteClient(Element("HTTP", "/h/") + Element("FTP", "/f/") + Element("X", "/x/"));
    WriteSettings("[DownloadServer]\nProtocol=ftp\n");
    ASSERT_EQ(1, GetPathOnSource(out));
    EXPECT_STREQ(L"/f/", out) << "the protocol's element, without regard to case";
    WriteSettings("[DownloadServer]\nProtocol=NONE\n");
    ASSERT_EQ(1, GetPathOnSource(out));
    EXPECT_STREQ(L"/x/", out) << "none matches: the last element";
    WriteClient("");
    ASSERT_EQ(1, GetPathOnSource(out));
    EXPECT_STREQ(L"", out) << "downloadinfo without elements";
    // An element that lacks its path is a failure, while a downloadinfo with no elements, just
    // above, is a success with an empty path.
    WriteClient("<d Name=\"HTTP\"/>");
    EXPECT_EQ(0, GetPathOnSource(out)) << "no pathonsource";
    // A product name holding a quote selects nothing.
    WriteClient(Element("HTTP", "/q/"), "X&apos;Y");
    std::wcscpy(gszCurrentProduct, L"X'Y");
    EXPECT_EQ(0, GetPathOnSource(out));
    // Pasted unescaped into a quoted XPath test, this name would close the quote and select the
    // decoy product Other, which does have a path. The expected 0 shows that it selects nothing.
    std::wcscpy(gszCurrentProduct, L"X' or @Name='Other");
    EXPECT_EQ(0, GetPathOnSource(out));
}

TEST_F(UpdateCore, ProductFolderInBothForms) {
    std::wcscpy(gszCurrentProduct, L"ProductX");
    WriteSettings("[QorAppUpdates]\npath=D:\\Updates\n");
    struct Case {
        const char* source;
        const wchar_t* first;   // the product updates folder's last part; null: refused
        const wchar_t* second;  // null: refused
    };
    // The two functions part ways on short sources: for /Common the first gives Common and the
    // second answers 0, since no folder stands before the last part. A last part of .. or one
    // holding a backslash is refused by both.
    const Case cases[] = {
        {"/updates/Common/", L"Common", L"Common"},
        {"/updates/Common", L"Common", L"Common"},
        {"Common", L"Common", nullptr},
        {"/Common", L"Common", nullptr},
        {"/updates/..", nullptr, nullptr},
        {"/updates/a\\b", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        WriteClient(Element("HTTP", c.source));
        wchar_t out[MAX_PATH] = {};
        const int first = GetEncryptedLocalAvailableXMLFilePath(out);
        if (c.first) {
            EXPECT_EQ(1, first) << c.source;
            EXPECT_EQ(std::wstring(L"D:\\Updates\\QorAppUpdates\\") + c.first + L"\\", out) << c.source;
        } else {
            EXPECT_EQ(0, first) << c.source;
        }
        wchar_t second[MAX_PATH] = {};
        EXPECT_EQ(c.second ? 1 : 0, patch::ParseVantorAppNameFromPMClient(second)) << c.source;
        if (c.second) {
            EXPECT_STREQ(c.second, second);
        }
    }
}

TEST_F(UpdateCore, InformationFilePaths) {
    std::wcscpy(gszCurrentProduct, L"ProductX");
    wchar_t out[MAX_PATH] = {};
    // Differs from the current product in case alone, so the comparison of names has to ignore
    // case.
    wchar_t product[] = L"PRODUCTX";
    ASSERT_EQ(1, GetAvailablePatchesInfoXmlFilePath(out, product));
    EXPECT_EQ(Wide(patch_test::KroHost()) + L"AvailableUpdateInfo.xml", out);
    out[0] = L'\0';
    ASSERT_EQ(1, GetDownloadedPatchesInfoXmlFilePath(out, product));
    EXPECT_EQ(Wide(patch_test::KroHost()) + L"AlreadyDownloadedUpdateInfo.xml", out);
    wchar_t other[] = L"ProductZ";
    std::wcscpy(out, L"untouched");
    EXPECT_EQ(0, GetAvailablePatchesInfoXmlFilePath(out, other));
    EXPECT_EQ(0, GetDownloadedPatchesInfoXmlFilePath(out, other));
    EXPECT_STREQ(L"untouched", out);
}

TEST_F(UpdateCore, LatestVersionFromTheStatusFileTheReportWriterWrote) {
    std::wcscpy(gszCurrentProduct, L"ProductX");
    WriteClient(Element("HTTP", "/updates/Common/"));
    // Common must agree in three places: here, in the source path written above and in the
    // generator's ComponentWord below. Status.xml is removed at the end because TearDown takes the
    // folder away with rmdir, which needs it empty.
    const std::string folder = patch_test::KroHost() + "Common";
    ::mkdir(folder.c_str(), 0700);
    (void)std::remove((folder + "/Status.xml").c_str());
    wchar_t out[MAX_PATH] = {};
    EXPECT_EQ(0, GetLatestPatchVerNumFromStatusXml(out)) << "no status file yet";
    CProductList list;
    auto* product = new CProduct();
    product->SetAttribute(L"ProductID", L"44444005100");
    product->SetAttribute(L"Name", L"ProductX");
    auto* patch = new CPatchInfo();
    patch->SetAttribute(L"Id", L"Pkg-Latest");
    patch->SetAttribute(L"UpdateVersionNumber", L"12");
    product->AddPatchInfo(patch);
    list.AddProduct(product);
    CReportGenerator generator;
    generator.ComponentWord = L"Common";
    ASSERT_EQ(1, generator.GenerateStatusXml(&list));
    ASSERT_EQ(1, GetLatestPatchVerNumFromStatusXml(out));
    EXPECT_STREQ(L"12", out);
    // Replaces the good file with XML whose tags are never closed, so the load itself fails.
    nox_test::WriteHostFile(folder + "/Status.xml", "<Product><Release>");
    EXPECT_EQ(0, GetLatestPatchVerNumFromStatusXml(out));
    EXPECT_NE(std::string::npos, LogText().find("is corrupted."));
    (void)std::remove((folder + "/Status.xml").c_str());
}

}  // namespace
