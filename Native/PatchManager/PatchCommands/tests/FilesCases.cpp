#include <cstdlib>

#include "PatchFiles.h"
#include "UpdateFixture.h"

namespace {

using patch_test::UpdateCore;
using patch_test::Wide;

class Files : public UpdateCore {
protected:
    void SetUp() override {
        UpdateCore::SetUp();
        folder_ = nox_test::MakeTempFolder("files");
    }
    std::wstring Path(const char* name) const { return Wide(folder_ + "/" + name); }
    std::string folder_;
};

TEST_F(Files, AnswerCodes) {
    WriteSettings("[DEBUG]\nDebugLevel=4\n");
    nox_test::WriteHostFile(folder_ + "/sixty", std::string(60, 's'));
    unsigned char buffer[100];
    int64_t read = -1;
    struct Case {
        const char* what;
        int (*run)(const std::wstring& folder);
        int expected;
    };
    const Case cases[] = {
        {"OpenFile rb on a missing file",
         [](const std::wstring& f) {
             CFileManager m(f + L"/missing");
             wchar_t mode[] = L"rb";
             return m.OpenFile(mode);
         },
         FM_OPEN_FAILED},
        {"OpenFile rb twice",
         [](const std::wstring& f) {
             CFileManager m(f + L"/sixty");
             wchar_t mode[] = L"rb";
             m.OpenFile(mode);
             return m.OpenFile(mode);
         },
         FM_OPENED},
        {"CreateFileW", [](const std::wstring& f) { return CFileManager(f + L"/new").CreateFileW(); }, FM_CREATED},
        {"CreateFileW in a missing folder",
         [](const std::wstring& f) { return CFileManager(f + L"/no/new").CreateFileW(); }, FM_CREATE_FAILED},
        {"DeleteFileW of a missing file",
         [](const std::wstring& f) { return CFileManager(f + L"/missing").DeleteFileW(); }, FM_DELETE_FAILED},
        {"IsFileAlreadyExists of a folder", [](const std::wstring& f) { return CFileManager::IsFileAlreadyExists(f); },
         FM_EXISTS},
        {"IsFileAlreadyExists of a mask",
         [](const std::wstring& f) { return CFileManager::IsFileAlreadyExists(f + L"\\SIX*"); }, FM_EXISTS},
        {"IsFileAlreadyExists of a mask without a match",
         [](const std::wstring& f) { return CFileManager::IsFileAlreadyExists(f + L"\\*.exe"); }, FM_NOT_EXISTS},
        {"SetMode x", [](const std::wstring& f) { return CFileManager(f + L"/sixty").SetMode(L"x"); }, 0},
        {"SetMode r", [](const std::wstring& f) { return CFileManager(f + L"/sixty").SetMode(L"r"); }, 1},
        {"WriteToFile in a missing folder",
         [](const std::wstring& f) {
             unsigned char b[1] = {1};
             return CFileManager(f + L"/no/file").WriteToFile(b, 1);
         },
         FM_OPEN_FAILED},
    };
    const std::wstring folder = Wide(folder_);
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.run(folder)) << c.what;

    CFileManager sixty(Path("sixty"));
    wchar_t rb[] = L"rb";
    ASSERT_EQ(FM_OPENED, sixty.OpenFile(rb));
    EXPECT_EQ(FM_END_OF_FILE, sixty.ReadFile(buffer, 100, read));
    EXPECT_EQ(60, read);
    EXPECT_EQ(FM_END_OF_FILE, sixty.ReadFile(buffer, 100, read));
    EXPECT_EQ(0, read);
    EXPECT_EQ(0, sixty.SetFileOffset(50));
    EXPECT_EQ(FM_READ, sixty.ReadFile(buffer, 10, read));
    unsigned char one[1] = {1};
    EXPECT_EQ(FM_WRITE_FAILED, sixty.WriteToFile(one, 1)) << "a stream opened for reading";
    DWORD size = 0;
    EXPECT_EQ(FM_EXISTS, sixty.IsFileAlreadyExists(&size));
    EXPECT_EQ(60u, size);
    sixty.Close();

    // Writing behind what is there, then deleting.
    CFileManager appended(Path("sixty"));
    unsigned char more[4] = {'m', 'o', 'r', 'e'};
    EXPECT_EQ(FM_WRITTEN, appended.WriteToFile(more, 4));
    EXPECT_EQ(FM_WRITTEN, appended.WriteToFile(more, 4));
    EXPECT_EQ(std::string(60, 's') + "moremore", nox_test::ReadHostFile(folder_ + "/sixty"));
    EXPECT_EQ(FM_DELETED, appended.DeleteFileW());
    EXPECT_EQ(FM_NOT_EXISTS, CFileManager::IsFileAlreadyExists(Path("sixty")));
    EXPECT_NE(std::string::npos, LogText().find(":File delete failed: Error Code: 2")) << LogText();
}

TEST_F(Files, Properties) {
    nox_test::WriteHostFile(folder_ + "/p", std::string(1234, 'p'));
    CFileManager file(Path("p"));
    wchar_t* size = file.GetFileProperty(PROPERTY_SIZE);
    ASSERT_TRUE(size);
    EXPECT_STREQ(L"1234", size);
    std::free(size);
    EXPECT_EQ(nullptr, file.GetFileProperty(static_cast<FILE_PROPERTY_NAME>(2)));
    wchar_t* modified = file.GetFileProperty(PROPERTY_MODIFIED_TIME);
    ASSERT_TRUE(modified);
    EXPECT_EQ(25u, std::wcslen(modified)) << "ctime's text with its newline";
    EXPECT_EQ(L'\n', modified[24]);
    std::free(modified);
    std::wstring path = Path("p");
    wchar_t* none = CFileManager::GetFileProperty(static_cast<FILE_PROPERTY_NAME>(2), path.data());
    ASSERT_TRUE(none);
    EXPECT_STREQ(L"", none);
    std::free(none);
    const std::string before = ::setlocale(LC_ALL, nullptr);
    wchar_t* local = CFileManager::GetFileProperty(PROPERTY_MODIFIED_TIME, path.data());
    ASSERT_TRUE(local);
    EXPECT_GT(std::wcslen(local), 10u);
    std::free(local);
    EXPECT_EQ(before, ::setlocale(LC_ALL, nullptr)) << "the process's locale never changes";
    std::wstring missing = Path("missing");
    EXPECT_EQ(nullptr, CFileManager::GetFileProperty(PROPERTY_SIZE, missing.data()));
}

TEST_F(Files, SizesBeyond32BitsAreNeverWrapped) {
    const std::string host = folder_ + "/big";
    nox_test::WriteHostFile(host, "x");
    ASSERT_EQ(0, ::truncate(host.c_str(), (5ll << 30) + 7));  // a sparse file of 5 GiB
    CFileManager big(Path("big"));
    DWORD small = 123;
    EXPECT_EQ(FM_EXISTS, big.IsFileAlreadyExists(&small));
    EXPECT_EQ(0u, small) << "not a wrapped number";
    uint64_t whole = 0;
    EXPECT_EQ(FM_EXISTS, big.IsFileAlreadyExists(&whole));
    EXPECT_EQ((5ull << 30) + 7, whole);
    wchar_t* text = big.GetFileProperty(PROPERTY_SIZE);
    ASSERT_TRUE(text);
    EXPECT_STREQ(L"5368709127", text);
    std::free(text);
}

}  // namespace
