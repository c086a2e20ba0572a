/*
 * Checks the small formatting, conversion, number, GUID and folder helpers mainly at their edges:
 * buffers just too small, text that is cut, input that does not parse. The tests share no state,
 * and those that need files work in temporary folders of their own. There the contents are set up
 * through WriteFileAtomic and Fs(), and the folder and size helpers are then judged by what they
 * leave or report.
 */
#include <gtest/gtest.h>

#include "Files.h"
#include "Helpers.h"
#include "TestSupport.h"
#include "Text.h"

using namespace plat;

TEST(Helpers, BoundedFormatting) {
    wchar_t small[8];
    // The whole text would be "abcdef-12345"; a buffer of 8 holds 7 characters and the terminator,
    // so it is cut after the dash.
    FormatStringW(small, 8, L"%s-%d", L"abcdef", 12345);
    EXPECT_EQ(std::wstring(L"abcdef-"), small);
    wchar_t fixed[256];
    FormatStringW(fixed, L"%s", std::wstring(400, L'y').c_str());
    EXPECT_EQ(255u, std::wcslen(fixed));
    // FormatWString returns a string but still stops at 1023 characters, so the rest of a longer
    // text is lost.
    EXPECT_EQ(1023u, FormatWString(L"%s", std::wstring(2000, L'z').c_str()).size());
}

TEST(Helpers, LogTimeText) {
    wchar_t buf[32] = L"untouched";
    // The text needs only 24 characters with its terminator, yet a buffer of 31 is refused and
    // left as it was.
    GetLogTimeText(buf, 31);
    EXPECT_EQ(std::wstring(L"untouched"), buf);
    GetLogTimeText(buf, 32);
    EXPECT_EQ(23u, std::wcslen(buf));
    EXPECT_EQ(L'/', buf[4]);
    char abuf[32];
    GetLogTimeText(abuf, 32);
    EXPECT_EQ(23u, std::strlen(abuf));
    // SYSTEMTIME puts the day of the week before the day, so the first 4 is Thursday and the
    // second is the date.
    EXPECT_EQ(L"2013/07/04 09:05:01:042", LogTimeText(SYSTEMTIME{2013, 7, 4, 4, 9, 5, 1, 42}));
}

TEST(Helpers, CodePageConversions) {
    char narrow[4] = {'x', 'x', 'x', 'x'};
    WStrToMbcsBuf(L"\u00e9\u00e9", narrow, sizeof narrow);  // 4 bytes + NUL does not fit
    EXPECT_EQ(0, narrow[0] | narrow[1] | narrow[2] | narrow[3]);
    WStrToMbcsBuf(L"ab", narrow, sizeof narrow);
    EXPECT_STREQ("ab", narrow);
    wchar_t wide[3];
    MbcsToWStrBuf("\xc3\xa9x", wide, 3);
    EXPECT_EQ(std::wstring(L"\u00e9x"), wide);
    std::wstring w;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, MbcsToWStr("", w));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, MbcsToWStr(nullptr, w));
    EXPECT_EQ(ERROR_SUCCESS, MbcsToWStr("abc", w));
    std::string n;
    EXPECT_EQ(ERROR_SUCCESS, WStrToMbcs(L"\u4e2d", n));
    EXPECT_EQ("\xe4\xb8\xad", n);
}

TEST(Helpers, Numbers) {
    EXPECT_EQ(12, WStrToInt64(L"12abc"));
    EXPECT_EQ(-7, WStrToInt64(L"  -7"));
    EXPECT_EQ(0, WStrToInt64(L"abc"));
    // Numbers outside the 64-bit range stop at its nearest end instead of wrapping or giving 0.
    EXPECT_EQ(INT64_MAX, WStrToInt64(L"99999999999999999999"));
    EXPECT_EQ(INT64_MIN, WStrToInt64(L"-99999999999999999999"));
    std::wstring s;
    EXPECT_TRUE(Int64ToWStr(255, s, 16));
    EXPECT_EQ(L"ff", s);
    EXPECT_TRUE(Int64ToWStr(-42, s, 10));
    EXPECT_EQ(L"-42", s);
    EXPECT_FALSE(Int64ToWStr(1, s, 1));
}

TEST(Helpers, Guids) {
    GUID g;
    NewGuid(g);
    EXPECT_NE(GUID{}, g);
    std::wstring text;
    ASSERT_TRUE(GuidToWStr(g, text));
    EXPECT_EQ(36u, text.size());
    EXPECT_EQ(ToLower(text), text);
    EXPECT_EQ(g, WStrToGuid(text));
    EXPECT_EQ(g, WStrToGuid(L"{" + ToUpper(text) + L"}"));
    EXPECT_EQ(GUID{}, WStrToGuid(L"not a guid"));
    // The last group has ten digits instead of twelve; the result is the all-zero GUID, not a
    // partly filled one.
    EXPECT_EQ(GUID{}, WStrToGuid(L"{4A12E736-A073-4E6A-943C-ADF26C42E5}"));
    const GUID known = WStrToGuid(L"{4A12E736-A073-4E6A-943C-ADF26C42E517}");
    EXPECT_EQ(0x4A12E736u, known.Data1);
    EXPECT_EQ(0xA073u, known.Data2);
    EXPECT_EQ(0x17u, known.Data4[7]);
    EXPECT_EQ(L"{4A12E736-A073-4E6A-943C-ADF26C42E517}", GuidToBracedUpper(known));
}

TEST(Helpers, FoldersAndTrailingSeparators) {
    const std::wstring base = FromUtf8(nox_test::MakeTempFolder("fold"));
    EXPECT_TRUE(CreateFullDirectory((base + L"\\a\\b\\c").c_str()));
    EXPECT_TRUE(IsFolderExisting(base + L"\\a\\b\\c\\"));
    EXPECT_TRUE(CreateFullDirectory((base + L"\\a\\b\\c").c_str()));
    EXPECT_FALSE(CreateFullDirectory(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_TRUE(CreateDirectoryIfMissing((base + L"\\a").c_str()));

    // A lone separator is kept, since cutting it would leave an empty path.
    std::wstring s = L"\\";
    TrimTrailingSlash(s);
    EXPECT_EQ(L"\\", s);
    s = L"a\\";
    TrimTrailingSlash(s);
    EXPECT_EQ(L"a", s);
    s = L"a/b/";
    TrimTrailingSlash(s);
    EXPECT_EQ(L"a/b", s);
    wchar_t c[] = L"C:\\x\\";
    RemoveTrailingSlash(c);
    EXPECT_EQ(std::wstring(L"C:\\x"), c);

    ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(base + L"\\a\\f.txt", std::string("1")));
    ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(base + L"\\a\\b\\g.txt", std::string("2")));
    // The read-only attribute must not keep DeleteFolderTree from removing the file.
    ASSERT_EQ(ERROR_SUCCESS, Fs().SetAttributes(base + L"\\a\\f.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(DeleteFolderTree((base + L"\\a").c_str(), FALSE));  // sub-folders stay, so the folder does
    EXPECT_FALSE(PathExists(base + L"\\a\\f.txt"));
    EXPECT_TRUE(PathExists(base + L"\\a\\b\\g.txt"));
    EXPECT_TRUE(DeleteFolderTree((base + L"\\a").c_str(), TRUE));
    EXPECT_FALSE(PathExists(base + L"\\a"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, SetFolderCompression(L"", TRUE));
    EXPECT_EQ(ERROR_SUCCESS, SetFolderCompression(base.c_str(), TRUE));
}

TEST(Helpers, FileSizesAre64Bit) {
    const std::wstring f = FromUtf8(nox_test::MakeTempFolder("size")) + L"\\big.bin";
    std::unique_ptr<IFile> file;
    ASSERT_EQ(ERROR_SUCCESS, Fs().Open(f, OpenMode::ReadWrite(Disposition::CreateNew), &file));
    // 5 GiB is 5,368,709,120 bytes; a size cut to 32 bits would come back as 1 GiB.
    ASSERT_EQ(ERROR_SUCCESS, file->SetSize(5ull << 30));  // sparse 5 GiB
    file.reset();
    EXPECT_EQ(5ull << 30, GetFileSizeByPath(f.c_str()));
    EXPECT_EQ(0u, GetFileSizeByPath(L"/nonexistent/file"));
}
