#include <gtest/gtest.h>

#include "Files.h"
#include "Ini.h"
#include "TestSupport.h"
#include "Text.h"

using namespace plat;

namespace {
std::wstring TempIni(const char* name) { return FromUtf8(nox_test::MakeTempFolder("ini")) + L"\\" + FromUtf8(name); }
}  // namespace

TEST(Ini, ReadsWindowsProfileRules) {
    const std::wstring f = TempIni("BlockStore.ini");
    ASSERT_EQ(ERROR_SUCCESS,
              WriteFileAtomic(f, std::string("; comment\r\n[Main]\r\n  Key1 =  value one  \r\nQuoted=\"a b \"\r\n"
                                             "Num=42abc\r\nNeg=-5\r\n\r\n[Other]\r\nKey1=x\r\n")));
    EXPECT_EQ(L"value one", GetPrivateProfileString(L"main", L"KEY1", L"d", f));
    EXPECT_EQ(L"a b ", GetPrivateProfileString(L"Main", L"Quoted", L"", f));
    EXPECT_EQ(L"x", GetPrivateProfileString(L"Other", L"key1", L"", f));
    EXPECT_EQ(L"dflt", GetPrivateProfileString(L"Main", L"missing", L"dflt  ", f));
    EXPECT_EQ(L"dflt", GetPrivateProfileString(L"Nope", L"Key1", L"dflt", f));
    EXPECT_EQ(42u, GetPrivateProfileInt(L"Main", L"Num", 7, f));
    EXPECT_EQ(static_cast<UINT>(-5), GetPrivateProfileInt(L"Main", L"Neg", 7, f));
    EXPECT_EQ(7u, GetPrivateProfileInt(L"Main", L"None", 7, f));
    EXPECT_EQ((std::vector<std::wstring>{L"Main", L"Other"}), GetPrivateProfileSectionNames(f));
    EXPECT_EQ((std::vector<std::wstring>{L"Key1", L"Quoted", L"Num", L"Neg"}), GetPrivateProfileKeys(L"MAIN", f));
    EXPECT_EQ(L"d", GetPrivateProfileString(L"Main", L"Key1", L"d", TempIni("missing.ini")));
}

TEST(Ini, WritesKeepOrderCaseAndEncoding) {
    const std::wstring f = TempIni("KeyMgmt.ini");
    ASSERT_EQ(ERROR_SUCCESS, WritePrivateProfileString(L"Keys", L"A", L"1", f));
    ASSERT_EQ(ERROR_SUCCESS, WritePrivateProfileString(L"Keys", L"B", L"2", f));
    ASSERT_EQ(ERROR_SUCCESS, WritePrivateProfileString(L"keys", L"a", L"3", f));
    ASSERT_EQ(ERROR_SUCCESS, WritePrivateProfileString(L"Other", L"C", L"\u00e9", f));
    std::string bytes;
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(f, &bytes));
    EXPECT_EQ("[Keys]\r\na=3\r\nB=2\r\n[Other]\r\nC=\xc3\xa9\r\n", bytes);
    ASSERT_EQ(ERROR_SUCCESS, DeletePrivateProfileKey(L"KEYS", L"b", f));
    ASSERT_EQ(ERROR_SUCCESS, DeletePrivateProfileSection(L"other", f));
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(f, &bytes));
    EXPECT_EQ("[Keys]\r\na=3\r\n", bytes);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, WritePrivateProfileString(L"Keys", L"x", L"line\nbreak", f));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, WritePrivateProfileString(L"Keys", L"x=y", L"v", f));

    // A UTF-16LE file stays UTF-16LE.
    const std::wstring u = TempIni("unicode.ini");
    ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(u, std::string("\xFF\xFE", 2) + ToUtf16LeBytes(L"[S]\r\nk=\u4e2d\r\n")));
    EXPECT_EQ(L"\u4e2d", GetPrivateProfileString(L"S", L"K", L"", u));
    ASSERT_EQ(ERROR_SUCCESS, WritePrivateProfileString(L"S", L"n", L"v", u));
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(u, &bytes));
    EXPECT_EQ(std::string("\xFF\xFE", 2) + ToUtf16LeBytes(L"[S]\r\nk=\u4e2d\r\nn=v\r\n"), bytes);
}

// Content held in memory reads and changes as the same content in a file
// does, in its own encoding.
TEST(Ini, ContentInMemoryAsInAFile) {
    const std::string cases[] = {
        "; comment\r\n[Main]\r\n  Key1 =  value one  \r\n\r\n[Other]\r\nKey1=x\r\n",
        std::string("\xFF\xFE", 2) + ToUtf16LeBytes(L"[Main]\r\nKey1=\u4e2d\r\n"),
        "",
    };
    for (const std::string& bytes : cases) {
        const std::wstring f = TempIni("same.ini");
        ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(f, bytes));
        for (const wchar_t* key : {L"key1", L"None"})
            EXPECT_EQ(GetPrivateProfileString(L"main", key, L"d  ", f),
                      GetProfileStringOfBytes(bytes, L"main", key, L"d  "));
        std::string changed = bytes;
        ASSERT_EQ(ERROR_SUCCESS, SetProfileStringInBytes(&changed, L"MAIN", L"key1", L"new"));
        ASSERT_EQ(ERROR_SUCCESS, SetProfileStringInBytes(&changed, L"Added", L"k", L"v"));
        ASSERT_EQ(ERROR_SUCCESS, WritePrivateProfileString(L"MAIN", L"key1", L"new", f));
        ASSERT_EQ(ERROR_SUCCESS, WritePrivateProfileString(L"Added", L"k", L"v", f));
        std::string written;
        ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(f, &written));
        EXPECT_EQ(written, changed);
        EXPECT_EQ(ERROR_INVALID_PARAMETER, SetProfileStringInBytes(&changed, L"Main", L"x", L"line\nbreak"));
        EXPECT_EQ(written, changed);
    }
}

TEST(Ini, SeveralValuesInOneRewrite) {
    const std::wstring f = TempIni("Several.ini");
    ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(f, std::string("[A]\r\nx=1\r\n[Keep]\r\nk=v\r\n")));
    ASSERT_EQ(ERROR_SUCCESS, WritePrivateProfileValues({{L"a", L"X", L"2"}, {L"B", L"y", L""}, {L"A", L"z", L"3"}}, f));
    std::string bytes;
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(f, &bytes));
    EXPECT_EQ("[A]\r\nX=2\r\nz=3\r\n[Keep]\r\nk=v\r\n[B]\r\ny=\r\n", bytes);
    // One value that cannot be written: none is.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              WritePrivateProfileValues({{L"A", L"x", L"4"}, {L"A", L"bad", L"a\nb"}}, f));
    std::string after;
    ASSERT_EQ(ERROR_SUCCESS, ReadWholeFile(f, &after));
    EXPECT_EQ(bytes, after);
}

TEST(Ini, ConcurrentWritersInManyProcessesLoseNothing) {
    const std::wstring f = TempIni("shared.ini");
    constexpr int kProcs = 6, kKeys = 25;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        kids.push_back(nox_test::RunInChild([&, p] {
            for (int k = 0; k < kKeys; ++k) {
                if (WritePrivateProfileString(L"P" + std::to_wstring(p), L"K" + std::to_wstring(k), std::to_wstring(k),
                                              f))
                    return 1;
            }
            return 0;
        }));
    }
    for (pid_t k : kids) EXPECT_EQ(0, nox_test::WaitChild(k));
    for (int p = 0; p < kProcs; ++p)
        EXPECT_EQ(static_cast<size_t>(kKeys), GetPrivateProfileKeys(L"P" + std::to_wstring(p), f).size());
}
