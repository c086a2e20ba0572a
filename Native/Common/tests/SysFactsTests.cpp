/*
 * Checks registry access, system facts and account access against the plat layer, with each
 * registry key or folder prepared just before it is examined. The registry test stores values
 * through RegKey and reads them back through CRegistry, so both have to see the same store. The
 * IsWinPE checks depend on one value under SYSTEM\Setup, which is changed between calls and
 * deleted at the end. The access test asks first, then grants, then asks again.
 */
#include <gtest/gtest.h>

#include "Files.h"
#include "SysFacts.h"
#include "TestSupport.h"
#include "Text.h"

using namespace plat;

TEST(CRegistry, OpenKeepsTheFirstKeyAndQueriesIgnoreTheType) {
    {
        RegKey k;
        // S and D must be written before the second Create, since they go to the key k holds at
        // that moment. B gets no values here, so a later read of S has to come from A.
        ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NoxTest\\A"));
        ASSERT_EQ(ERROR_SUCCESS, RegSetString(k.get(), L"S", L"text"));
        ASSERT_EQ(ERROR_SUCCESS, RegSetDword(k.get(), L"D", 0x00000042));
        ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NoxTest\\B"));
    }
    CRegistry reg;
    std::wstring s;
    DWORD d = 0;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, reg.QueryString(L"S", s));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, reg.SetString(L"S", L"x"));
    ASSERT_EQ(ERROR_SUCCESS, reg.Open(L"SOFTWARE\\NoxTest\\A", HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS));
    EXPECT_EQ(ERROR_SUCCESS, reg.Open(L"SOFTWARE\\NoxTest\\B", HKEY_LOCAL_MACHINE, KEY_READ));  // keeps A
    ASSERT_EQ(ERROR_SUCCESS, reg.QueryString(L"S", s));
    EXPECT_EQ(L"text", s);
    // The DWORD 0x42 is stored as the bytes 42 00 00 00. Taken as UTF-16 that is the unit 0x0042,
    // the letter B, followed by a NUL that ends the string.
    ASSERT_EQ(ERROR_SUCCESS, reg.QueryString(L"D", s));  // a DWORD's bytes read as text
    EXPECT_EQ(L"B", s);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg.QueryString(L"missing", s));
    ASSERT_EQ(ERROR_SUCCESS, reg.QueryDWORD(L"D", d));
    EXPECT_EQ(0x00000042u, d);
    // "text" with its NUL takes ten bytes and a DWORD has room for four, so the length causes the
    // refusal and not the type.
    EXPECT_EQ(ERROR_MORE_DATA, reg.QueryDWORD(L"S", d));
    ASSERT_EQ(ERROR_SUCCESS, reg.SetString(L"New", L"abc"));
    DWORD type = 0, size = 0;
    // A null data pointer asks for the type and size alone. Three letters and the NUL make four
    // units of two bytes, hence 8.
    ASSERT_EQ(ERROR_SUCCESS, reg.QueryValue(L"New", &type, nullptr, &size));
    EXPECT_EQ(REG_SZ, type);
    EXPECT_EQ(8u, size);  // the terminating NUL is stored
    ASSERT_EQ(ERROR_SUCCESS, reg.SetDWORD(L"N", 7));
    ASSERT_EQ(ERROR_SUCCESS, reg.DeleteValue(L"N"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg.DeleteValue(L"N"));
    EXPECT_EQ(ERROR_SUCCESS, reg.Close());
    EXPECT_EQ(ERROR_SUCCESS, reg.Close());
    EXPECT_EQ(ERROR_SUCCESS, reg.Create(L"SOFTWARE\\NoxTest\\C\\D", HKEY_LOCAL_MACHINE));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, CRegistry::UnloadHive(HKEY_LOCAL_MACHINE, L"NoHive"));
}

TEST(SysFacts, VersionProcessorAndPreInstallation) {
    CWinVer ver;
    EXPECT_EQ(10, ver.GetMajorVersion());
    EXPECT_EQ(0, ver.GetMinorVersion());
    CSysInfo info;
    plat::ProcessorInfo p;
    EXPECT_EQ(TRUE, info.GetSystemInfo(&p));
    EXPECT_EQ(FALSE, info.GetSystemInfo(nullptr));
    // Read straight after the failing call, because a later API call could replace the code.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_STREQ(L"X86", ProcessorArchitectureName(0));
    EXPECT_STREQ(L"IA64", ProcessorArchitectureName(6));
    EXPECT_STREQ(L"X64", ProcessorArchitectureName(9));
    EXPECT_STREQ(L"Unknown", ProcessorArchitectureName(12));

    EXPECT_FALSE(IsWinPE());
    RegKey setup;
    ASSERT_EQ(ERROR_SUCCESS, setup.Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\Setup"));
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(setup.get(), L"CmdLine", L"X:\\windows\\system32\\winpeshl.exe"));
    EXPECT_TRUE(IsWinPE());
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(setup.get(), L"CmdLine", L"WINPESHL.EXE"));
    EXPECT_FALSE(IsWinPE());
    RegDeleteValueW(setup.get(), L"CmdLine");
}

TEST(SysFacts, AccessOfTheEnginesAccount) {
    const std::wstring dir = FromUtf8(nox_test::MakeTempFolder("acl"));
    // Mode 0500 gives the owner read and search rights but no write, so the requested mask is not
    // yet granted when the first check runs.
    ASSERT_EQ(ERROR_SUCCESS, Fs().SetPermissions(dir, 0500));
    EXPECT_FALSE(HasExplicitAccess(dir, SE_FILE_OBJECT, L"S-1-5-19", TRUE, 0x1301BF));
    EXPECT_EQ(ERROR_SUCCESS, GrantObjectAccess(dir, SE_FILE_OBJECT, L"Local Service", TRUSTEE_IS_NAME, 0x1301BF,
                                               GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT));
    EXPECT_TRUE(HasExplicitAccess(dir, SE_FILE_OBJECT, L"S-1-5-19", TRUE, 0x1301BF));
    // The grant must reach the named account alone: S-1-5-32-545, the built-in Users group, still
    // has no such access.
    EXPECT_FALSE(HasExplicitAccess(dir, SE_FILE_OBJECT, L"S-1-5-32-545", TRUE, 0x1301BF));
    EXPECT_EQ(ERROR_NONE_MAPPED,
              GrantObjectAccess(dir, SE_FILE_OBJECT, L"Guests", TRUSTEE_IS_NAME, 1, GRANT_ACCESS, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              GrantObjectAccess(L"", SE_FILE_OBJECT, L"Local Service", TRUSTEE_IS_NAME, 1, GRANT_ACCESS, 0));
    // A missing object is expected to fail, but the exact code is left open here.
    EXPECT_NE(ERROR_SUCCESS, GrantObjectAccess(dir + L"\\missing", SE_FILE_OBJECT, L"Local Service", TRUSTEE_IS_NAME, 1,
                                               GRANT_ACCESS, 0));
}
