// Application detection through the registry (both views), and the fixed
// answers where the host has nothing to ask.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostFacts/AppDetect.h"
#include "Registry.h"
#include "Text.h"
#include "Token.h"

namespace {

constexpr const wchar_t* kInstances = L"SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";

void AddInstance(DWORD view, const std::wstring& name, const std::wstring& id, const wchar_t* edition) {
    plat::RegKey k;
    ASSERT_EQ(0, k.Create(HKEY_LOCAL_MACHINE, kInstances, KEY_ALL_ACCESS | view));
    ASSERT_EQ(0, plat::RegSetString(k.get(), name, id));
    if (!edition) return;
    plat::RegKey setup;
    ASSERT_EQ(0, setup.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Microsoft SQL Server\\" + id + L"\\Setup",
                              KEY_ALL_ACCESS | view));
    ASSERT_EQ(0, plat::RegSetString(setup.get(), L"Edition", edition));
}

void SetExchange(const std::wstring& key, std::vector<std::pair<const wchar_t*, DWORD>> values) {
    plat::RegKey k;
    ASSERT_EQ(0, k.Create(HKEY_LOCAL_MACHINE, key));
    for (auto& v : values) ASSERT_EQ(0, plat::RegSetDword(k.get(), v.first, v.second));
}

class AppDetectTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft");
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Microsoft");
    }
};

TEST_F(AppDetectTest, NothingRecordedMeansNothingInstalled) {
    APP_INSTALLED_STATUS s{1, 1};
    EXPECT_EQ(0u, QxCheckAppInstalledStatus(&s));
    EXPECT_EQ(kAppStatusNotInstalled, s.dwSQLStatus);
    EXPECT_EQ(kAppStatusNotInstalled, s.dwExchStatus);
    APP_INSTALLED_STATUS unchecked{0, 0};
    EXPECT_EQ(0u, QxCheckAppInstalledStatus(&unchecked));
    EXPECT_EQ(0u, unchecked.dwSQLStatus);
    std::vector<std::wstring> list;
    EXPECT_EQ(0u, QxGatherSQLExpressInstance(list));
    EXPECT_TRUE(list.empty());
}

TEST_F(AppDetectTest, ExpressInstancesOfBothViewsAreGatheredOnceEach) {
    if (!nsApplicationManager::CAppInstalledStatusMgr::IsWOW64Exist()) GTEST_SKIP() << "no 32-bit view on this host";
    AddInstance(KEY_WOW64_32KEY, L"SQLEXPRESS32", L"MSSQL10.SQLEXPRESS32", L"Express Edition");
    AddInstance(KEY_WOW64_64KEY, L"MAIN", L"MSSQL11.MAIN", L"Enterprise Edition");
    AddInstance(KEY_WOW64_64KEY, L"NOSETUP", L"MSSQL11.NOSETUP", nullptr);
    AddInstance(KEY_WOW64_64KEY, L"sqlexpress32", L"MSSQL11.DUP", L"express edition");

    std::vector<std::wstring> express;
    EXPECT_EQ(4u, QxGatherSQLExpressInstance(express)) << "the count is of instance entries, not of kept ones";
    EXPECT_EQ((std::vector<std::wstring>{L"NOSETUP", L"sqlexpress32"}), express)
        << "a missing Setup key keeps the instance; the 32-bit duplicate is skipped";

    nsApplicationManager::CSQLInstalledStatusMgr sql;
    std::vector<std::wstring> others;
    EXPECT_EQ(1u, sql.QxGatherSQLInstanceName(&others, 2, 2));
    EXPECT_TRUE(others.empty()) << "the only 32-bit instance is an Express edition";
    EXPECT_TRUE(sql.IsInstalled());
    EXPECT_EQ(0u, sql.QxGatherSQLInstanceName(nullptr, 3, 0));
}

TEST_F(AppDetectTest, AnInstanceOnlyInThe32BitViewIsFound) {
    if (!nsApplicationManager::CAppInstalledStatusMgr::IsWOW64Exist()) GTEST_SKIP() << "no 32-bit view on this host";
    AddInstance(KEY_WOW64_32KEY, L"SQLEXPRESS", L"MSSQL10.SQLEXPRESS", L"Express Edition");
    std::vector<std::wstring> list;
    EXPECT_EQ(1u, QxGatherSQLExpressInstance(list));
    EXPECT_EQ((std::vector<std::wstring>{L"SQLEXPRESS"}), list);
    APP_INSTALLED_STATUS s{1, 0};
    QxCheckAppInstalledStatus(&s);
    EXPECT_EQ(kAppStatusInstalled, s.dwSQLStatus);
}

TEST_F(AppDetectTest, TheNewestExchangeGenerationWins) {
    nsApplicationManager::CExchInstalledStatusMgr exch;
    EXCH_VERSION_INFO v{0, 0, 0, 0, 1};
    EXPECT_NE(0u, exch.GetVersion(&v));
    EXPECT_EQ(0u, v.dwInstalled);

    SetExchange(L"SOFTWARE\\Microsoft\\Exchange\\Setup", {{L"Services Version", 65}, {L"ServicePackBuild", 7638}});
    v = {0, 0, 0, 0, 1};
    EXPECT_EQ(0u, exch.GetVersion(&v));
    EXPECT_EQ((std::vector<uint32_t>{6, 5, 7638, 0, 1}),
              (std::vector<uint32_t>{v.dwMajor, v.dwMinor, v.dwBuild, v.dwRevision, v.dwInstalled}));

    SetExchange(L"SOFTWARE\\Microsoft\\Exchange\\v8.0\\Setup",
                {{L"MsiProductMajor", 8}, {L"MsiProductMinor", 1}, {L"MsiBuildMajor", 240}, {L"MsiBuildMinor", 6}});
    SetExchange(L"SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup",
                {{L"MsiProductMajor", 14}, {L"MsiProductMinor", 3}, {L"MsiBuildMajor", 123}});  // incomplete
    v = {0, 0, 0, 0, 1};
    EXPECT_EQ(0u, exch.GetVersion(&v));
    EXPECT_EQ(8u, v.dwMajor) << "an incomplete 2010 record falls through to 2007";
    SetExchange(L"SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup", {{L"MsiBuildMinor", 4}});
    v = {0, 0, 0, 0, 1};
    EXPECT_EQ(0u, exch.GetVersion(&v));
    EXPECT_EQ((std::vector<uint32_t>{14, 3, 123, 4}),
              (std::vector<uint32_t>{v.dwMajor, v.dwMinor, v.dwBuild, v.dwRevision}));
    APP_INSTALLED_STATUS s{0, 1};
    QxCheckAppInstalledStatus(&s);
    EXPECT_EQ(kAppStatusInstalled, s.dwExchStatus);
}

TEST(AppDetectFixed, EditionQueriesAndDirectoryGroupsHaveFixedAnswers) {
    for (const wchar_t* name : {L"MSSQLSERVER", L"mssqlserver", L"SQLEXPRESS", L"x;Server=evil", L"a{b", L"a=b"})
        EXPECT_EQ(0u, IsSQLInstanceExpress(name));
    EXPECT_EQ(0u, IsSQLInstanceExpress(nullptr));

    EXPECT_EQ(0x80070057u, QxCheckExchange_VSS_Restore_Account_Privilege(nullptr));
    HANDLE token = nullptr;
    ASSERT_EQ(0u, plat::OpenProcessToken(&token));
    for (uint32_t version : {10u, 11u, 12u, 13u, 99u}) {
        for (uint32_t mode : {1u, 2u}) {
            EXCH_PRIVILEGE_CHECK req{7, token, version, mode};
            const DWORD rc = QxCheckExchange_VSS_Restore_Account_Privilege(&req);
            EXPECT_EQ(version >= 11 && version <= 13 ? kNoDirectoryDomain : 0u, rc) << version;
            EXPECT_EQ(0u, req.dwResult) << version;
        }
    }
    CloseHandle(token);
}

}  // namespace
