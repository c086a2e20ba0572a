#include <algorithm>
#include <clocale>
#include <cstdlib>

#include "CoreFuncsHostServices.h"
#include "FailingAllocations.h"
#include "HostAccounts.h"
#include "CommandFixture.h"
#include "ProductRecords.h"
#include "PatchUtilities.h"
#include "UpdateFixture.h"
#include "Utilities/AdminAccount.h"

namespace {

using patch_test::UpdateCore;

// No exception leaves the library: with every allocation failing, each
// answers its failure instead.
TEST(UpdateUtilities, FailedAllocationsStayInsideTheExports) {
    wchar_t* tokens[4] = {};
    int split = 0;
    {
        nox_test::FailingAllocations fail;
        split = Split(L"alpha/beta", tokens, 4, L'/', 0);
    }
    EXPECT_EQ(-2, split);
    FreeSplitsOutput(tokens, 4);

    CProduct source;
    source.SetAttribute(L"ProductID", L"44444005100");
    source.SetAttribute(L"Name", L"A product name long enough to be allocated");
    CProduct target;
    patch_test::TestCheck check(L"44444005");
    {
        nox_test::FailingAllocations fail;
        check.FillProductInfo(&source, &target);
    }

    CProductList list;
    auto* product = new CProduct();
    product->SetAttribute(L"ProductID", L"44444005100");
    product->AddPatchInfo(new CPatchInfo());
    list.AddProduct(product);
    CDownload download;
    int downloaded = -1;
    {
        nox_test::FailingAllocations fail;
        downloaded = download.DownloadPatches(&list);
    }
    EXPECT_EQ(0, downloaded);
}

TEST(UpdateUtilities, SplitTable) {
    struct Case {
        const wchar_t* text;
        int max;
        wchar_t delimiter;
        int skipBlanks;
        int answer;
        std::vector<std::wstring> tokens;
    };
    const Case cases[] = {
        {L"/a//b/", 10, L'/', 0, 2, {L"a", L"b"}},
        {L"a b/c", 10, L'/', 1, 2, {L"ab", L"c"}},
        {L"a b/c", 10, L'/', 0, 2, {L"a b", L"c"}},
        {L"a/b/c", 2, L'/', 0, -1, {L"a", L"b"}},
        {L"", 5, L'/', 0, 0, {}},
        {L"///", 5, L'/', 0, 0, {}},
        {L"/updates/Common/", 260, L'/', 0, 2, {L"updates", L"Common"}},
    };
    for (const Case& c : cases) {
        wchar_t* tokens[16] = {};
        const int answer = Split(c.text, tokens, c.max, c.delimiter, c.skipBlanks);
        EXPECT_EQ(c.answer, answer) << c.text;
        for (size_t i = 0; i < c.tokens.size(); ++i) EXPECT_EQ(c.tokens[i], tokens[i] ? tokens[i] : L"") << c.text;
        FreeSplitsOutput(tokens, static_cast<int>(c.tokens.size()));
        EXPECT_EQ(nullptr, tokens[0]);
    }
    const std::wstring longToken(300, L't');
    wchar_t* tokens[2] = {};
    ASSERT_EQ(1, Split(longToken.c_str(), tokens, 2, L'/', 0));
    EXPECT_EQ(259u, std::wcslen(tokens[0]));
    FreeSplitsOutput(tokens, 1);
}

TEST(UpdateUtilities, AccountNameSplit) {
    struct Case {
        const wchar_t* account;
        const wchar_t* domain;
        const wchar_t* user;
    };
    const Case cases[] = {
        {L"CORP\\admin", L"CORP", L"admin"},
        {L"admin@corp.example", L"", L"admin@corp.example"},
        {L"admin", L".", L"admin"},
        {L"A\\B\\C", L"A", L"B\\C"},
        {L"", L".", L""},
    };
    for (const Case& c : cases) {
        std::wstring domain, user;
        patch::SplitAccountName(c.account, &domain, &user);
        EXPECT_EQ(c.domain, domain) << c.account;
        EXPECT_EQ(c.user, user) << c.account;
    }
}

TEST(UpdateUtilities, JobInfoDatesAndConversions) {
    JobInfo info{};
    std::memset(static_cast<void*>(&info), 0x55, sizeof info);
    info.JobId = 101;
    EXPECT_EQ(1, InitializeJobInfo(&info));
    EXPECT_EQ(101, info.JobId);
    EXPECT_EQ(1, info.IsEmailOnFailure);
    EXPECT_EQ(-1, info.PatchType);
    EXPECT_EQ(0, info.IsAlert);
    EXPECT_STREQ(L"", info.ErrorMessage);
    auto callback = [](JobInfo*) { return 1; };
    EXPECT_EQ(+callback, SetPatchManagerServiceCallBack(callback));
    EXPECT_EQ(+callback, g_pfnPatchManagerServiceCallBack);
    SetPatchManagerServiceCallBack(nullptr);

    SYSTEMTIME t{2026, 12, 3, 16, 14, 10, 42, 0};
    wchar_t out[80];
    GetUniqueDateFormat(t, out);
    EXPECT_STREQ(L"Wed Dec 16 14:10:42 2026", out);
    t.wDay = 5;
    t.wDayOfWeek = 9;
    t.wMonth = 13;
    GetUniqueDateFormat(t, out);
    EXPECT_STREQ(L"--- --- 05 14:10:42 2026", out);

    const std::string before = ::setlocale(LC_ALL, nullptr);
    wchar_t published[] = L"12/31/2012";
    ConvertPublishedDateToPMLocale(published, out);
    EXPECT_STREQ(L"12/31/12", out) << "the short date of C.UTF-8, the locale of an unknown product language";
    wchar_t empty[] = L"";
    std::wcscpy(out, L"unchanged");
    ConvertPublishedDateToPMLocale(empty, out);
    EXPECT_STREQ(L"unchanged", out);
    GetPMLocaleSpecificCurrentDateTime(out);
    EXPECT_GT(std::wcslen(out), 10u);
    EXPECT_EQ(before, ::setlocale(LC_ALL, nullptr)) << "no date function changes the process's locale";

    EXPECT_EQ(nullptr, WCHAR2CHAR(L""));
    char* narrow = WCHAR2CHAR(L"caf\u00e9");
    ASSERT_TRUE(narrow);
    EXPECT_STREQ("caf\xC3\xA9", narrow);
    delete[] narrow;
    wchar_t* wide = TCHAR2WCHAR("", 99);
    ASSERT_TRUE(wide);
    EXPECT_STREQ(L"", wide);
    delete[] wide;
}

TEST_F(UpdateCore, AdminAccountDecryptsAndADamagedOneAnswers13) {
    patch_test::StoreAdminAccount(L"CORP\\updater", L"S3cret-p\u00e4ss");
    std::wstring domain, user;
    plat::SecretString password;
    ASSERT_EQ(0u, patch::ReadAdminAccount(nullptr, domain, user, password));
    EXPECT_EQ(L"CORP", domain);
    EXPECT_EQ(L"updater", user);
    EXPECT_EQ(L"S3cret-p\u00e4ss", password.str());
    patch_test::StoreAdminAccount(L"updater", L"S3cret-p\u00e4ss", true);
    EXPECT_EQ(13u, patch::ReadAdminAccount(nullptr, domain, user, password));
    EXPECT_EQ(L".", domain);
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_NETPATH), patch::ReadAdminAccount(L"other", domain, user, password));
    HANDLE token = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(0u, patch::QxGetAdminAccountToken(&token));
    EXPECT_EQ(nullptr, token);
    EXPECT_NE(std::string::npos, LogText().find("13: Cannot get admin user, so use current user context"));
}

TEST_F(UpdateCore, AdminAccountLogsOnThroughPam) {
    SKIP_WITHOUT_ACCOUNTS();
    nox_test::HostAccount account("pu", "Upd-p4ss!", false);
    ASSERT_TRUE(account.ok());
    patch_test::StoreAdminAccount(account.wname().c_str(), L"Upd-p4ss!");
    HANDLE token = nullptr;
    ASSERT_EQ(0u, patch::QxGetAdminAccountToken(&token));
    ASSERT_NE(nullptr, token);
    EXPECT_TRUE(CloseHandle(token));
    patch_test::StoreAdminAccount(account.wname().c_str(), L"wrong-p4ss");
    EXPECT_EQ(static_cast<DWORD>(ERROR_LOGON_FAILURE), patch::QxGetAdminAccountToken(&token));
    EXPECT_EQ(nullptr, token);
    const std::string log = LogText();
    EXPECT_NE(std::string::npos, log.find("use LOGON32_LOGON_BATCH"));
    EXPECT_NE(std::string::npos, log.find("Fail to LogonUser, domain[.], user[" + account.name() + "]"));
    EXPECT_EQ(std::string::npos, log.find("Upd-p4ss!")) << "no password in any log";
    EXPECT_EQ(std::string::npos, log.find("wrong-p4ss"));
}

}  // namespace
