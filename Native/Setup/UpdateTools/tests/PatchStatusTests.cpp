// Status.xml in every encoding the update core and editors leave it in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PatchStatus.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

using namespace updt;

const char kStatus[] =
    "<?xml version=\"1.0\" encoding=\"%ENC%\"?>\r\n\t <Product><Release>"
    "<Package><Downloadedlocation>C:\\Corvane\\Update Manager\\QorApp\\Reporting\\p\u00e9.exe</Downloadedlocation>"
    "<UpdateVersionNumber>16</UpdateVersionNumber><AvailableStatus>1</AvailableStatus>"
    "<DownloadStatus>1</DownloadStatus><InstallStatus>-1</InstallStatus></Package>"
    "<Package><Downloadedlocation>second</Downloadedlocation><UpdateVersionNumber>17</UpdateVersionNumber>"
    "<AvailableStatus>0</AvailableStatus><DownloadStatus>0</DownloadStatus><InstallStatus>1</InstallStatus>"
    "</Package></Release></Product>";

std::string StatusText(const char* encoding) {
    std::string s = kStatus;
    s.replace(s.find("%ENC%"), 5, encoding);
    return s;
}

std::string Utf16Be(const std::string& utf8) {
    std::string le = plat::ToUtf16LeBytes(plat::FromUtf8(utf8));
    for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
    return le;
}

class PatchStatusTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = nox_test::MakeTempFolder("status"); }
    std::wstring Write(const std::string& bytes) {
        const std::string path = folder_ + "/Status.xml";
        nox_test::WriteHostFile(path, bytes);
        return plat::FromUtf8(path);
    }
    std::string folder_;
};

TEST_F(PatchStatusTest, EncodingsTable) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"UTF-8 with mark", "\xEF\xBB\xBF" + StatusText("UTF-8")},
        {"UTF-8 without mark", StatusText("UTF-8")},
        {"UTF-16LE with mark, declaration says UTF-8",
         "\xFF\xFE" + plat::ToUtf16LeBytes(plat::FromUtf8(StatusText("UTF-8")))},
        {"UTF-16LE with mark", "\xFF\xFE" + plat::ToUtf16LeBytes(plat::FromUtf8(StatusText("UTF-16")))},
        {"UTF-16BE with mark", "\xFE\xFF" + Utf16Be(StatusText("UTF-16"))},
        {"no declaration", StatusText("UTF-8").substr(StatusText("UTF-8").find('<', 1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PatchStatusRecord r;
        ASSERT_EQ(ReadPatchStatus(Write(c.bytes), &r), 0);
        EXPECT_EQ(r.downloadedLocation, L"C:\\Corvane\\Update Manager\\QorApp\\Reporting\\p\u00e9.exe");
        EXPECT_EQ(r.updateVersionNumber, L"16");
        EXPECT_EQ(r.availableStatus, 1);
        EXPECT_EQ(r.downloadStatus, 1);
        EXPECT_EQ(r.installStatus, -1);
    }
}

TEST_F(PatchStatusTest, FileTextSizesAndFailures) {
    DWORD size = 0;
    EXPECT_EQ(ReadXmlFileText(L"", nullptr, &size), -2);
    EXPECT_EQ(ReadXmlFileText(Write("<a/>"), nullptr, nullptr), -2);
    EXPECT_EQ(ReadXmlFileText(plat::FromUtf8(folder_ + "/none.xml"), nullptr, &size), -11);
    const std::wstring empty = Write("");
    EXPECT_EQ(ReadXmlFileText(empty, nullptr, &size), -11);
    PatchStatusRecord r;
    r.installStatus = 5;
    EXPECT_EQ(ReadPatchStatus(empty, &r), 2);
    EXPECT_EQ(r.installStatus, 0);

    // Converted text: twice the characters with the terminator, plus 2.
    const std::wstring path = Write("<?xml version=\"1.0\"?>\n  <a>\u00e9</a>");
    size = 0;
    ASSERT_EQ(ReadXmlFileText(path, nullptr, &size), -10);
    EXPECT_EQ(size, (8u + 1u) * 2u + 2u);
    std::u16string small(4, u'x');
    DWORD smallSize = 8;
    EXPECT_EQ(ReadXmlFileText(path, small.data(), &smallSize), -10);
    EXPECT_EQ(smallSize, size);
    std::u16string buffer(size / 2, u'x');
    ASSERT_EQ(ReadXmlFileText(path, buffer.data(), &size), 0);
    EXPECT_EQ(std::u16string(buffer.c_str()), u"<a>\u00e9</a>");

    // UTF-16: the file's size, which holds the text without its mark and a terminator.
    const std::string le = "\xFF\xFE" + plat::ToUtf16LeBytes(L"<a>b</a>");
    size = 0;
    ASSERT_EQ(ReadXmlFileText(Write(le), nullptr, &size), -10);
    EXPECT_EQ(size, le.size());

    // Bytes that are no text in the code page.
    EXPECT_EQ(ReadXmlFileText(Write("<a>\xff\xfe\xfd</a>"), nullptr, &size), -9);
}

TEST_F(PatchStatusTest, MissingElementsAndBadDocuments) {
    struct Case {
        const char* what;
        std::string xml;
        int rc;
        long download;
        long install;
    };
    const Case cases[] = {
        {"no DownloadStatus",
         "<Product><Release><Package><InstallStatus>-1</InstallStatus></Package></Release></Product>", 0, 0, -1},
        {"no Package", "<Product><Release/></Product>", 0, 0, 0},
        {"other root", "<Status><Release><Package><DownloadStatus>1</DownloadStatus></Package></Release></Status>", 0,
         0, 0},
        {"later Release holds the first Package",
         "<Product><Release/><Release><Package><DownloadStatus>1</DownloadStatus></Package></Release></Product>", 0, 1,
         0},
        {"number with tail",
         "<Product><Release><Package><DownloadStatus>12abc</DownloadStatus></Package></Release></Product>", 0, 12, 0},
        {"not well formed", "<Product><Release>", 2, 0, 0},
        {"document type refused", "<!DOCTYPE Product [<!ENTITY e \"1\">]><Product/>", 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PatchStatusRecord r;
        EXPECT_EQ(ReadPatchStatus(Write(c.xml), &r), c.rc);
        EXPECT_EQ(r.downloadStatus, c.download);
        EXPECT_EQ(r.installStatus, c.install);
    }
}

TEST_F(PatchStatusTest, OverlongTextReadsAsEmpty) {
    const std::string fits(10239, 'a');
    const std::string over(10240, 'a');
    PatchStatusRecord r;
    ASSERT_EQ(ReadPatchStatus(Write("<Product><Release><Package><Downloadedlocation>" + fits +
                                    "</Downloadedlocation></Package></Release></Product>"),
                              &r),
              0);
    EXPECT_EQ(r.downloadedLocation.size(), 10239u);
    ASSERT_EQ(ReadPatchStatus(Write("<Product><Release><Package><Downloadedlocation>" + over +
                                    "</Downloadedlocation></Package></Release></Product>"),
                              &r),
              0);
    EXPECT_EQ(r.downloadedLocation, L"");
}

// The packages of a product go lowest version first over the installed
// version, whatever their order in the file; none above it: the first.
TEST_F(PatchStatusTest, TheNextPackageOverTheInstalledVersion) {
    auto package = [](const char* location, int version) {
        return std::string("<Package><Downloadedlocation>") + location + "</Downloadedlocation><UpdateVersionNumber>" +
               std::to_string(version) + "</UpdateVersionNumber><DownloadStatus>1</DownloadStatus></Package>";
    };
    const std::wstring path = Write("<Product><Release>" + package("b", 6) + package("a", 5) + package("b2", 6) +
                                    "</Release><Release>" + package("c", 9) + "</Release></Product>");
    std::vector<PatchStatusRecord> all;
    ASSERT_EQ(0, ReadPatchStatusList(path, &all));
    ASSERT_EQ(4u, all.size());
    EXPECT_EQ(L"c", all[3].downloadedLocation);
    const struct {
        unsigned long installed;
        const wchar_t* next;
    } rows[] = {{0, L"a"}, {4, L"a"}, {5, L"b"}, {6, L"c"}, {8, L"c"}, {9, L"b"}, {100, L"b"}};
    for (const auto& row : rows) {
        PatchStatusRecord record;
        ASSERT_EQ(0, ReadNextPatchStatus(path, row.installed, &record));
        EXPECT_EQ(row.next, record.downloadedLocation) << row.installed;
    }
    PatchStatusRecord record;
    EXPECT_EQ(0, ReadNextPatchStatus(Write("<Product><Release/></Product>"), 0, &record));
    EXPECT_EQ(L"", record.downloadedLocation);
    EXPECT_EQ(2, ReadNextPatchStatus(Write("<Product"), 0, &record));
}

TEST(LoadXmlText, ParsesOrGivesNone) {
    EXPECT_NE(LoadXmlText(L"<r a=\"\u00e9\"/>"), nullptr);
    EXPECT_EQ(LoadXmlText(L"<r>"), nullptr);
    EXPECT_EQ(LoadXmlText(L""), nullptr);
}

}  // namespace
