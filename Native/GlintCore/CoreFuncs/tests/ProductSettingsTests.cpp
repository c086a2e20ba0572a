#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <vector>

#include "HostServices/ProductSettings.h"
#include "Files.h"
#include "Ini.h"
#include "ModuleLog.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"

using namespace plat;

namespace {

const std::wstring kProduct = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox";

void EnsureProductKey() {
    RegKey k;
    ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, kProduct));
}

}  // namespace

TEST(InstallPath, MissingEmptyShortAndPresent) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kProduct + L"\\InstallPath").c_str());
    wchar_t buf[260] = L"untouched";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxGetInstallPath(buf, 260));
    EXPECT_STREQ(L"untouched", buf);

    RegKey k;
    ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, kProduct + L"\\InstallPath"));
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(k.get(), L"Path", L""));
    EXPECT_EQ(ERROR_NOT_FOUND, QxGetInstallPath(buf, 260));

    ASSERT_EQ(ERROR_SUCCESS, RegSetString(k.get(), L"Path", L"C:\\Program Files\\Nox\\"));
    EXPECT_EQ(ERROR_SUCCESS, QxGetInstallPath(buf, 260));
    EXPECT_STREQ(L"C:\\Program Files\\Nox\\", buf);

    // A path that does not fit is refused whole, never cut.
    wchar_t small[8] = L"keep";
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, QxGetInstallPath(small, 8));
    EXPECT_STREQ(L"keep", small);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxGetInstallPath(nullptr, 260));

    std::wstring s;
    EXPECT_EQ(ERROR_SUCCESS, GetInstallPathString(s));
    EXPECT_EQ(L"C:\\Program Files\\Nox\\", s);
}

TEST(NoxVersion, OnlyPresentSlotsAreFilled) {
    DWORD ver[4] = {7, 7, 7, 7};
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kProduct + L"\\Version").c_str());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxGetNoxVersion(ver));
    RegKey k;
    ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, kProduct + L"\\Version"));
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(k.get(), L"Major", L"16"));
    EXPECT_EQ(ERROR_SUCCESS, QxGetNoxVersion(ver));
    EXPECT_EQ(16u, ver[0]);
    EXPECT_EQ(7u, ver[1]);
    EXPECT_EQ(7u, ver[2]);
    EXPECT_EQ(7u, ver[3]);
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(k.get(), L"Minor", L"5"));
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(k.get(), L"Build", L"1234"));
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(k.get(), L"UpdateVersionNumber", L"3"));
    EXPECT_EQ(ERROR_SUCCESS, QxGetNoxVersion(ver));
    EXPECT_EQ(5u, ver[1]);
    EXPECT_EQ(1234u, ver[2]);
    EXPECT_EQ(3u, ver[3]);
}

TEST(JobId, StartsAtOneAndAdvances) {
    EnsureProductKey();
    RegKey k;
    ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, kProduct, KEY_ALL_ACCESS));
    RegDeleteValueW(k.get(), L"JobId");
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxGetLatestJobId(nullptr, 1));
    DWORD id = 0;
    ASSERT_EQ(ERROR_SUCCESS, QxGetLatestJobId(&id, 0));
    EXPECT_EQ(1u, id);
    DWORD stored = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegGetDword(k.get(), L"JobId", &stored));
    EXPECT_EQ(1u, stored);
    ASSERT_EQ(ERROR_SUCCESS, QxGetLatestJobId(&id, 1));
    EXPECT_EQ(2u, id);
    ASSERT_EQ(ERROR_SUCCESS, QxGetLatestJobId(&id, 0));
    EXPECT_EQ(2u, id);

    // A missing counter starts at 1 even for an advancing call.
    RegDeleteValueW(k.get(), L"JobId");
    ASSERT_EQ(ERROR_SUCCESS, QxGetLatestJobId(&id, 1));
    EXPECT_EQ(1u, id);

    // Id 0 is never handed out.
    ASSERT_EQ(ERROR_SUCCESS, RegSetDword(k.get(), L"JobId", 0xFFFFFFFFu));
    ASSERT_EQ(ERROR_SUCCESS, QxGetLatestJobId(&id, 1));
    EXPECT_EQ(1u, id);
}

TEST(JobId, ManyProcessesGetDistinctConsecutiveIds) {
    EnsureProductKey();
    DWORD start = 0;
    ASSERT_EQ(ERROR_SUCCESS, QxGetLatestJobId(&start, 0));
    const std::string dir = nox_test::MakeTempFolder("jobid");
    constexpr int kProcesses = 8, kCalls = 500;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const std::string file = dir + "/ids." + std::to_string(p);
        children.push_back(nox_test::RunInChild([file]() {
            std::FILE* f = std::fopen(file.c_str(), "w");
            if (!f) return 2;
            for (int i = 0; i < kCalls; ++i) {
                DWORD id = 0;
                if (QxGetLatestJobId(&id, 1) != ERROR_SUCCESS) return 3;
                std::fprintf(f, "%u\n", id);
            }
            std::fclose(f);
            return 0;
        }));
    }
    for (pid_t c : children) ASSERT_EQ(0, nox_test::WaitChild(c));
    std::vector<DWORD> all;
    for (int p = 0; p < kProcesses; ++p) {
        std::ifstream in(dir + "/ids." + std::to_string(p));
        DWORD id;
        std::vector<DWORD> mine;
        while (in >> id) mine.push_back(id);
        ASSERT_EQ(static_cast<size_t>(kCalls), mine.size());
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));  // each process sees the counter grow
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(static_cast<size_t>(kProcesses * kCalls), all.size());
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(start + 1 + i, all[i]) << "at " << i;
    DWORD last = 0;
    ASSERT_EQ(ERROR_SUCCESS, QxGetLatestJobId(&last, 0));
    EXPECT_EQ(start + kProcesses * kCalls, last);
}

TEST(JobCrashed, MissingKeyIsCreatedAndValuesRoundTrip) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kQxBackupDllKey);
    DWORD flag = 9, sess = 9;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxCheckJobCrashed(nullptr, &sess));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxCheckJobCrashed(&flag, &sess));
    EXPECT_EQ(0u, flag);
    EXPECT_EQ(0u, sess);
    RegKey k;
    EXPECT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, kQxBackupDllKey));  // created by the check

    ASSERT_EQ(ERROR_SUCCESS, QxSetJobCrashed(1, 42));
    ASSERT_EQ(ERROR_SUCCESS, QxCheckJobCrashed(&flag, &sess));
    EXPECT_EQ(1u, flag);
    EXPECT_EQ(42u, sess);

    RegKey w;
    ASSERT_EQ(ERROR_SUCCESS, w.Open(HKEY_LOCAL_MACHINE, kQxBackupDllKey, KEY_ALL_ACCESS));
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(w.get(), L"SessionNumberActiveJobCrashed", L"x"));
    EXPECT_EQ(ERROR_INVALID_DATA, QxCheckJobCrashed(&flag, &sess));
    EXPECT_EQ(1u, flag);
}

TEST(ControlDword, CreateFlagDecidesAboutMissingKeys) {
    const wchar_t* key = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\QxBackupDll\\Ctl";
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxSetControlDWORDValue(5, key, L"CorruptedSessNumber", false));
    DWORD v = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxGetControlDWORDValue(&v, key, L"CorruptedSessNumber"));
    EXPECT_EQ(ERROR_SUCCESS, QxSetControlDWORDValue(5, key, L"CorruptedSessNumber", true));
    EXPECT_EQ(ERROR_SUCCESS, QxGetControlDWORDValue(&v, key, L"CorruptedSessNumber"));
    EXPECT_EQ(5u, v);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxGetControlDWORDValue(&v, key, L"Other"));
    EXPECT_EQ(ERROR_SUCCESS, QxSetControlDWORDValue(6, key, L"CorruptedSessNumber", false));
    EXPECT_EQ(ERROR_SUCCESS, QxGetControlDWORDValue(&v, key, L"CorruptedSessNumber"));
    EXPECT_EQ(6u, v);
}

TEST(ForceFullBackupFlag, OnlyTheStringOneIsSet) {
    EnsureProductKey();
    RegKey k;
    ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, kProduct, KEY_ALL_ACCESS));
    RegDeleteValueW(k.get(), L"ForceFullBackupFlag");
    EXPECT_EQ(0u, QxGetForceFullBackupFlag());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxClearForceFullBackupFlag());

    ASSERT_EQ(ERROR_SUCCESS, RegSetDword(k.get(), L"ForceFullBackupFlag", 1));
    EXPECT_EQ(0u, QxGetForceFullBackupFlag());
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(k.get(), L"ForceFullBackupFlag", L"10"));
    EXPECT_EQ(0u, QxGetForceFullBackupFlag());
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(k.get(), L"ForceFullBackupFlag", std::wstring(40, L'1')));
    EXPECT_EQ(0u, QxGetForceFullBackupFlag());  // longer than 32 bytes
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(k.get(), L"ForceFullBackupFlag", L"1"));
    EXPECT_EQ(1u, QxGetForceFullBackupFlag());
    EXPECT_EQ(ERROR_SUCCESS, QxClearForceFullBackupFlag());
    EXPECT_EQ(0u, QxGetForceFullBackupFlag());
}

TEST(ConfigurationFiles, PathsAndValues) {
    EXPECT_EQ(L"C:\\X\\Configuration\\a.ini", GetConfigurationFilePath(L"a.ini", L"C:\\X\\"));
    EXPECT_EQ(L"C:\\X\\Configuration\\a.ini", GetConfigurationFilePath(L"a.ini", L"C:\\X"));
    EXPECT_EQ(L"C:\\X/Configuration\\a.ini", GetConfigurationFilePath(L"a.ini", L"C:\\X/"));
    EXPECT_EQ(L"C:\\X\\Configuration", GetConfigurationFilePath(nullptr, L"C:\\X"));

    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kProduct + L"\\InstallPath").c_str());
    EXPECT_EQ(L".\\Configuration\\b.ini", GetConfigurationFilePath(L"b.ini", nullptr));
    const std::wstring install = FromUtf8(nox_test::MakeTempFolder("install"));
    RegKey k;
    ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, kProduct + L"\\InstallPath"));
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(k.get(), L"Path", install));
    EXPECT_EQ(install + L"\\Configuration\\b.ini", GetConfigurationFilePath(L"b.ini", nullptr));

    ASSERT_EQ(ERROR_SUCCESS, CreateDirectoryTree(install + L"\\Configuration"));
    ASSERT_EQ(ERROR_SUCCESS, WritePrivateProfileString(L"Debug", L"Level", L"42", install + L"\\Configuration\\b.ini"));
    ASSERT_EQ(ERROR_SUCCESS, WritePrivateProfileString(L"Debug", L"Name", L"abc", install + L"\\Configuration\\b.ini"));
    EXPECT_EQ(L"42", QxGetNoxDebugCfgString(L"Level", L"Debug", L"b.ini", nullptr));
    EXPECT_EQ(42u, QxGetNoxDebugCfgValue(L"Level", L"Debug", L"b.ini", nullptr));
    EXPECT_EQ(0u, QxGetNoxDebugCfgValue(L"Name", L"Debug", L"b.ini", nullptr));
    EXPECT_EQ(L"", QxGetNoxDebugCfgString(L"Missing", L"Debug", L"b.ini", nullptr));
    EXPECT_EQ(L"abc", QxGetNoxDebugCfgString(L"name", L"DEBUG", L"b.ini", install.c_str()));
}

TEST(ReplaceNoxPath, KeepsTheDestinationFolderUnderTheNewRoot) {
    struct Case {
        const wchar_t* path;
        HRESULT rc;
        const wchar_t* out;
    };
    const Case cases[] = {
        {L"\\\\srv\\share\\dest\\VStore\\S0000000001\\disk.vhd", S_OK, L"D:\\T\\dest\\VStore\\S0000000001\\disk.vhd"},
        {L"E:\\b\\dest\\vstore\\S1\\d.vhd", S_OK, L"D:\\T\\dest\\vstore\\S1\\d.vhd"},
        {L"E:\\a\\VStore\\b\\VStore\\x", S_OK, L"D:\\T\\b\\VStore\\x"},  // the last VStore counts
        {L"\\VStore\\S1\\d.vhd", E_INVALIDARG, L""},
        {L"\\dest\\VStore\\S1", E_INVALIDARG, L""},  // the holding folder starts the path
        {L"dest\\VStore\\S1", E_INVALIDARG, L""},
        {L"E:\\dest\\Store\\S1", E_INVALIDARG, L""},
    };
    for (const Case& c : cases) {
        std::wstring out = L"stale";
        EXPECT_EQ(c.rc, QxReplaceNoxPathWithLocalTemp(L"D:\\T", c.path, out)) << ToUtf8(c.path);
        EXPECT_EQ(c.out, out);
    }
    std::wstring out;
    EXPECT_EQ(E_INVALIDARG, QxReplaceNoxPathWithLocalTemp(nullptr, L"x", out));
}

TEST(PathHelpers, SlashesGuidsAndFolders) {
    std::wstring s = L"C:\\a";
    EnsureTrailingSlash(s);
    EXPECT_EQ(L"C:\\a\\", s);
    EnsureTrailingSlash(s);
    EXPECT_EQ(L"C:\\a\\", s);
    s = L"C:/a/";
    EnsureTrailingSlash(s);
    EXPECT_EQ(L"C:/a/", s);
    s.clear();
    EnsureTrailingSlash(s);
    EXPECT_EQ(L"", s);
    s = L"C:\\a\\\\";
    StripTrailingSlash(s);
    EXPECT_EQ(L"C:\\a\\", s);  // one character only
    s = L"x/";
    StripTrailingSlash(s);
    EXPECT_EQ(L"x", s);
    StripTrailingSlash(s);
    EXPECT_EQ(L"x", s);
    EXPECT_EQ(L"a\\", AppendBackslash(L"a"));
    EXPECT_EQ(L"a\\", AppendBackslash(L"a\\"));

    const GUID g = {0x0A1B2C3D, 0x4E5F, 0x0607, {0x08, 0x09, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    EXPECT_EQ(L"{0a1b2c3d-4e5f-0607-0809-aabbccddeeff}", GuidToBracedWStr(g));

    const std::wstring base = FromUtf8(nox_test::MakeTempFolder("full"));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), CreateFullPath(nullptr));
    EXPECT_EQ(ERROR_SUCCESS, CreateFullPath((base + L"\\a\\b\\c").c_str()));
    EXPECT_TRUE(IsDirectory(base + L"\\a\\b\\c"));
    EXPECT_EQ(ERROR_SUCCESS, CreateFullPath((base + L"\\a\\b\\c").c_str()));
    EXPECT_EQ(ERROR_BAD_PATHNAME, CreateFullPath(L"relative\\folder"));
}

TEST(TransactedKey, CreatesInsideTheHoldersTransaction) {
    const std::wstring key = kProduct + L"\\TxnTest";
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    {
        CTransactedKeyHolder holder;
        holder.hTransaction = CreateTransaction();
        ASSERT_NE(nullptr, holder.hTransaction);
        ASSERT_EQ(ERROR_SUCCESS, CreateTransactedKey(holder, key));
        ASSERT_EQ(ERROR_SUCCESS, RegSetDword(holder.hKey, L"V", 3));
        RegKey outside;
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, outside.Open(HKEY_LOCAL_MACHINE, key));  // not yet committed
        holder.Close();
        ASSERT_TRUE(CommitTransaction(holder.hTransaction));
        CloseTransaction(holder.hTransaction);
    }
    RegKey k;
    ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, key));
    DWORD v = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegGetDword(k.get(), L"V", &v));
    EXPECT_EQ(3u, v);
}
