#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "HostAccounts.h"
#include "HostServices/DataCipher.h"
#include "HostServices/ServiceAccount.h"
#include "Files.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"
#include "Token.h"
#include "tests/ShareTestSupport.h"

using namespace plat;
using nox_test::HostAccount;

namespace {

const std::wstring& kProduct = share_test::kProductKey;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new share_test::InstallEnvironment);

using share_test::LogsContain;

void StoreRaw(const std::wstring& user, const void* password, DWORD len) {
    RegKey k;
    ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, kProduct));
    ASSERT_EQ(ERROR_SUCCESS, RegSetString(k.get(), L"AdminUser", user));
    ASSERT_EQ(ERROR_SUCCESS, RegSetBinary(k.get(), L"AdminPassword", password, len));
}

void EnsureProductKey() {
    RegKey k;
    ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, kProduct));
}

}  // namespace

TEST(SplitAccount, Forms) {
    struct Case {
        const wchar_t *account, *domain, *user;
    };
    for (const Case& c : {Case{L"DOM\\bob", L"DOM", L"bob"}, Case{L"bob@dom.local", L"", L"bob@dom.local"},
                          Case{L"bob", L".", L"bob"}, Case{L"a\\b\\c", L"a", L"b\\c"}}) {
        std::wstring d, u;
        SplitAccount(c.account, d, u);
        EXPECT_EQ(c.domain, d);
        EXPECT_EQ(c.user, u);
    }
}

TEST(StoredAccount, SaveAndReadBack) {
    EnsureProductKey();
    QxSrvConfig cfg;
    EXPECT_EQ(NERR_BadUsername, cfg.SaveAdminAccount(L"", L"x"));
    const std::wstring secret = L"S3cret-\u00e4\U0001F510-pw";
    ASSERT_EQ(ERROR_SUCCESS, cfg.SaveAdminAccount(L"DOM\\operator", secret));

    RegKey k;
    ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, kProduct));
    std::wstring user;
    ASSERT_EQ(ERROR_SUCCESS, RegGetString(k.get(), L"AdminUser", &user));
    EXPECT_EQ(L"DOM\\operator", user);
    std::string blob;
    DWORD type = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegGetBinary(k.get(), L"AdminPassword", &blob, &type));
    EXPECT_EQ(REG_BINARY, type);
    ASSERT_GE(blob.size(), 144u);
    EXPECT_EQ(0, std::memcmp(blob.data(), "NExQ", 4));  // a cipher blob
    EXPECT_EQ(std::string::npos, blob.find(ToUtf16LeBytes(secret)));

    std::wstring u, p;
    ASSERT_EQ(ERROR_SUCCESS, QxGetAdminAccount(u, p));
    EXPECT_EQ(L"DOM\\operator", u);
    EXPECT_EQ(secret, p);

    // The empty password is stored as zero bytes and read back as empty.
    ASSERT_EQ(ERROR_SUCCESS, cfg.SaveAdminAccount(L"bob", L""));
    ASSERT_EQ(ERROR_SUCCESS, RegGetBinary(k.get(), L"AdminPassword", &blob, &type));
    EXPECT_EQ(0u, blob.size());
    p = L"stale";
    ASSERT_EQ(ERROR_SUCCESS, QxGetAdminAccount(u, p));
    EXPECT_EQ(L"bob", u);
    EXPECT_EQ(L"", p);
    EXPECT_FALSE(LogsContain(secret));
}

TEST(StoredAccount, UnreadablePasswordIsAnErrorNotAnEmptyPassword) {
    EnsureProductKey();
    std::wstring u = L"u", p = L"p";
    // No password value at all.
    {
        RegKey k;
        ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, kProduct));
        ASSERT_EQ(ERROR_SUCCESS, RegSetString(k.get(), L"AdminUser", L"bob"));
        RegDeleteValueW(k.get(), L"AdminPassword");
    }
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxGetAdminAccount(u, p));
    EXPECT_EQ(L"p", p);
    // Larger than any stored password.
    std::string big(600, 'x');
    StoreRaw(L"bob", big.data(), static_cast<DWORD>(big.size()));
    EXPECT_NE(ERROR_SUCCESS, QxGetAdminAccount(u, p));
    EXPECT_EQ(L"p", p);
    // Not a blob, or a blob under another pass phrase.
    StoreRaw(L"bob", "garbage-garbage-garbage", 23);
    EXPECT_EQ(10u, QxGetAdminAccount(u, p));
    std::vector<BYTE> buf(160);
    std::memcpy(buf.data(), "x\0y\0", 4);
    DWORD len = 4;
    {
        RegKey c;
        ASSERT_EQ(ERROR_SUCCESS, c.Create(HKEY_LOCAL_MACHINE, kCipherSettingsKey));
        ASSERT_EQ(ERROR_SUCCESS, RegSetString(c.get(), kCipherPassPhraseValue, L"another"));
        ASSERT_EQ(0, QxEncryptData(buf.data(), &len, 160));
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCipherSettingsKey);
    StoreRaw(L"bob", buf.data(), len);
    EXPECT_EQ(10u, QxGetAdminAccount(u, p));
    EXPECT_EQ(L"p", p);
    // No account stored: the job token falls back to the caller's identity.
    HANDLE token = INVALID_HANDLE_VALUE;
    EXPECT_EQ(ERROR_SUCCESS, QxGetAdminAccountToken(&token));
    EXPECT_EQ(nullptr, token);
}

TEST(AccountFlag, LivesInAFolderOnlyTheServiceCanWrite) {
    QxSrvConfig cfg;
    const std::string flag = ToUtf8(QxSrvConfig::FlagFilePath());
    const std::string lock = ToUtf8(QxSrvConfig::LockFilePath());
    EXPECT_EQ(0u, flag.rfind(nox_test::TestDataRoot(), 0));
    DWORD state = 0;
    ASSERT_EQ(ERROR_SUCCESS, cfg.GetAdminAccountFlag(&state));
    EXPECT_EQ(kAdminAccountValid, state);
    ASSERT_EQ(ERROR_SUCCESS, cfg.SetAdminAccountFlag(kAdminAccountInvalid));
    ASSERT_EQ(ERROR_SUCCESS, cfg.GetAdminAccountFlag(&state));
    EXPECT_EQ(kAdminAccountInvalid, state);
    struct stat st;
    ASSERT_EQ(0, ::stat(flag.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    for (std::string folder : {flag.substr(0, flag.rfind('/')), lock.substr(0, lock.rfind('/'))}) {
        ASSERT_EQ(0, ::stat(folder.c_str(), &st)) << folder;
        EXPECT_EQ(0u, st.st_mode & 0077) << folder;
        EXPECT_EQ(::geteuid(), st.st_uid);
    }
    // Storing an account clears the flag, in any process.
    const pid_t child = nox_test::RunInChild([] {
        QxSrvConfig c;
        EnsureProductKey();
        return static_cast<int>(c.SaveAdminAccount(L"bob", L"pw"));
    });
    ASSERT_EQ(0, nox_test::WaitChild(child));
    ASSERT_EQ(ERROR_SUCCESS, cfg.GetAdminAccountFlag(&state));
    EXPECT_EQ(kAdminAccountValid, state);
    EXPECT_NE(0, ::access(flag.c_str(), F_OK));
}

TEST(AccountCheck, LogonAndAdministratorCodes) {
    SKIP_WITHOUT_ACCOUNTS();
    HostAccount admin("ca", "Adm1n-pw!", true);
    HostAccount plain("cu", "Us3r-pw!", false);
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE(plain.ok());
    if (!nox_test::GroupExists("sudo") && !nox_test::GroupExists("wheel")) GTEST_SKIP() << "no administrators group";
    EXPECT_EQ(ERROR_SUCCESS, QxCheckAdminAccount(admin.wname(), L"Adm1n-pw!"));
    EXPECT_EQ(ERROR_SUCCESS, QxCheckAdminAccount(L".\\" + admin.wname(), L"Adm1n-pw!"));
    EXPECT_EQ(kErrAccountCannotLogon, QxCheckAdminAccount(admin.wname(), L"wrong"));
    EXPECT_EQ(kErrAccountCannotLogon, QxCheckAdminAccount(admin.wname(), L""));
    EXPECT_EQ(kErrAccountCannotLogon, QxCheckAdminAccount(L"nx-nobody-here", L"x"));
    EXPECT_EQ(kErrAccountNotAdministrator, QxCheckAdminAccount(plain.wname(), L"Us3r-pw!"));
    EXPECT_FALSE(LogsContain(L"Adm1n-pw!"));
    EXPECT_FALSE(LogsContain(L"Us3r-pw!"));
}

TEST(Impersonation, OnlyTheImpersonatingThreadActsAsTheAccount) {
    SKIP_WITHOUT_ACCOUNTS();
    HostAccount admin("ia", "Imp3rs-pw!", true);
    ASSERT_TRUE(admin.ok());
    EnsureProductKey();
    QxSrvConfig cfg;
    ASSERT_EQ(ERROR_SUCCESS, cfg.SaveAdminAccount(admin.wname(), L"Imp3rs-pw!"));
    const std::string dir = nox_test::MakeTempFolder("owned");

    // In a child, so that this process keeps no cached token for later tests.
    const int rc = nox_test::WaitChild(nox_test::RunInChild([dir] {
        std::mutex mu;
        std::condition_variable cv;
        int phase = 0;
        DWORD impersonateRc = 99;
        std::thread impersonator([&] {
            impersonateRc = QxImpersonate();
            {
                std::unique_lock<std::mutex> l(mu);
                phase = 1;
                cv.notify_all();
                cv.wait(l, [&] { return phase == 2; });
            }
            std::ofstream(dir + "/by-account") << "x";
            QxRevertToSelf();
            std::ofstream(dir + "/after-revert") << "x";
        });
        std::thread sibling([&] {
            std::unique_lock<std::mutex> l(mu);
            cv.wait(l, [&] { return phase == 1; });
            std::ofstream(dir + "/by-sibling") << "x";  // while the other thread impersonates
            phase = 2;
            cv.notify_all();
        });
        impersonator.join();
        sibling.join();
        if (impersonateRc != ERROR_SUCCESS) return 10;
        // XMntImpersonate keeps a token of its own and behaves the same.
        DWORD xmntRc = 99;
        std::thread([&] {
            xmntRc = XMntImpersonate();
            if (xmntRc == ERROR_SUCCESS) {
                std::ofstream(dir + "/by-xmnt") << "x";
                XMntRevertToSelf();
            }
        }).join();
        if (xmntRc != ERROR_SUCCESS) return 11;
        HANDLE t = nullptr;
        if (OpenThreadToken(&t) != ERROR_NO_TOKEN) return 12;
        return ::geteuid() == 0 ? 0 : 13;
    }));
    ASSERT_EQ(0, rc);
    EXPECT_EQ(admin.uid(), nox_test::OwnerOf(dir + "/by-account"));
    EXPECT_EQ(0u, nox_test::OwnerOf(dir + "/by-sibling"));
    EXPECT_EQ(0u, nox_test::OwnerOf(dir + "/after-revert"));
    EXPECT_EQ(admin.uid(), nox_test::OwnerOf(dir + "/by-xmnt"));
    EXPECT_FALSE(LogsContain(L"Imp3rs-pw!"));
}

TEST(Impersonation, RefusedLogonMarksTheAccountInvalidForEveryProcess) {
    SKIP_WITHOUT_ACCOUNTS();
    HostAccount admin("ib", "Rig4t-pw!", true);
    ASSERT_TRUE(admin.ok());
    EnsureProductKey();
    QxSrvConfig cfg;
    ASSERT_EQ(ERROR_SUCCESS, cfg.SaveAdminAccount(admin.wname(), L"wr0ng-pw!"));
    // Each child starts without a cached token, as a new process would.
    auto impersonateInChild = [] {
        return nox_test::WaitChild(nox_test::RunInChild([] {
            const DWORD rc = QxImpersonate();
            QxRevertToSelf();
            return rc == ERROR_LOGON_FAILURE ? 1 : (rc == 0 ? 0 : 2);
        }));
    };
    EXPECT_EQ(1, impersonateInChild());
    DWORD state = 0;
    ASSERT_EQ(ERROR_SUCCESS, cfg.GetAdminAccountFlag(&state));
    EXPECT_EQ(kAdminAccountInvalid, state);
    // Now refused without a logon, even with the right password behind it.
    RegKey k;
    {
        std::string blob;
        ASSERT_EQ(ERROR_SUCCESS, k.Open(HKEY_LOCAL_MACHINE, kProduct, KEY_ALL_ACCESS));
        std::vector<BYTE> buf(160);
        const std::string pw = ToUtf16LeBytes(L"Rig4t-pw!");
        std::memcpy(buf.data(), pw.data(), pw.size());
        DWORD len = static_cast<DWORD>(pw.size());
        ASSERT_EQ(0, QxEncryptData(buf.data(), &len, 160));
        ASSERT_EQ(ERROR_SUCCESS, RegSetBinary(k.get(), L"AdminPassword", buf.data(), len));
    }
    EXPECT_EQ(
        1, nox_test::WaitChild(nox_test::RunInChild([] { return XMntImpersonate() == ERROR_LOGON_FAILURE ? 1 : 2; })));
    // Storing the account again clears the flag.
    ASSERT_EQ(ERROR_SUCCESS, cfg.SaveAdminAccount(admin.wname(), L"Rig4t-pw!"));
    EXPECT_EQ(0, impersonateInChild());
    EXPECT_FALSE(LogsContain(L"Rig4t-pw!"));
    EXPECT_FALSE(LogsContain(L"wr0ng-pw!"));
}

TEST(JobToken, LogsOnTheStoredAccountWithoutTouchingTheFlag) {
    SKIP_WITHOUT_ACCOUNTS();
    HostAccount admin("ja", "J0b-pw!", true);
    ASSERT_TRUE(admin.ok());
    EnsureProductKey();
    QxSrvConfig cfg;
    ASSERT_EQ(ERROR_SUCCESS, cfg.SaveAdminAccount(admin.wname(), L"J0b-pw!"));
    HANDLE token = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, QxGetAdminAccountToken(&token));
    ASSERT_NE(nullptr, token);
    TokenInfo info;
    ASSERT_EQ(ERROR_SUCCESS, GetTokenInfo(token, &info));
    EXPECT_EQ(admin.uid(), info.uid);
    EXPECT_TRUE(IsTokenPrivilegeEnabled(token, SE_BACKUP_NAME));
    EXPECT_TRUE(IsTokenPrivilegeEnabled(token, SE_RESTORE_NAME));
    QxReleaseHandle(token);
    EXPECT_EQ(nullptr, LookupHandle(token));
    QxReleaseHandle(nullptr);
    QxReleaseHandle(INVALID_HANDLE_VALUE);

    ASSERT_EQ(ERROR_SUCCESS, cfg.SaveAdminAccount(admin.wname(), L"not-it"));
    token = INVALID_HANDLE_VALUE;
    EXPECT_EQ(ERROR_LOGON_FAILURE, QxGetAdminAccountToken(&token));
    EXPECT_EQ(nullptr, token);
    DWORD state = 0;
    ASSERT_EQ(ERROR_SUCCESS, cfg.GetAdminAccountFlag(&state));
    EXPECT_EQ(kAdminAccountValid, state);
    // Activity 7173 names the account (when the activity library is installed).
    std::string activity;
    if (ReadWholeFile(FromUtf8(nox_test::TestDataRoot() + "/Logs/Activity.log"), &activity) == ERROR_SUCCESS) {
        EXPECT_NE(std::string::npos, activity.find(ToUtf16LeBytes(L"7173")));
        EXPECT_NE(std::string::npos, activity.find(ToUtf16LeBytes(admin.wname())));
    }
    EXPECT_FALSE(LogsContain(L"J0b-pw!"));
}

TEST(NetworkConfig, ContainerHoldsOneToken) {
    HANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, OpenProcessToken(&a));
    ASSERT_EQ(ERROR_SUCCESS, OpenProcessToken(&b));
    QxNetworkConfig none(nullptr);
    EXPECT_EQ(ERROR_SUCCESS, none.SetUserToken(nullptr));
    QxNetworkConfig cfg(QxNetworkConfig::ProcessContainer());
    ASSERT_EQ(ERROR_SUCCESS, cfg.SetUserToken(a));
    ASSERT_EQ(ERROR_SUCCESS, cfg.SetUserToken(b));
    EXPECT_EQ(nullptr, LookupHandle(a));  // replaced and closed
    EXPECT_NE(nullptr, LookupHandle(b));
    EXPECT_EQ(1u, QxNetworkConfig::ProcessContainer()->size());
    cfg.ClearAllUserToken();
    EXPECT_EQ(nullptr, LookupHandle(b));
    EXPECT_TRUE(QxNetworkConfig::ProcessContainer()->empty());
}
