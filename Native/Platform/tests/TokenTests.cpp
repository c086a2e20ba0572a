/*
 * Exercises handles, key derivation with AES-CBC, and logon tokens. The token tests create
 * temporary host accounts, log them on, adjust privileges and then impersonate or start programs,
 * checking the outcome through real file access, file owners and /proc. Impersonation belongs to a
 * thread, so it is put on short-lived threads while the main thread stays root for setup and for
 * the final checks. Most of these tests need root and are skipped where accounts cannot be made.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "Crypto.h"
#include "Handle.h"
#include "HostAccounts.h"
#include "ProcessStart.h"
#include "TestSupport.h"
#include "Text.h"
#include "Token.h"

using namespace plat;
using nox_test::HostAccount;

namespace {

// Counts its living instances in the caller's integer, which shows exactly when the handle table
// lets go of the object.
class Thing : public HandleObject {
public:
    explicit Thing(int* alive) : alive_(alive) { ++*alive_; }
    ~Thing() override { --*alive_; }

private:
    // Not owned: the counter must outlive each object that points to it.
    int* alive_;
};

// Opening for writing creates the file or truncates an existing one. The kernel judges it by the
// calling thread's identity, so the answer depends on where it is called.
bool CanCreate(const std::string& path) {
    std::ofstream f(path);
    return static_cast<bool>(f);
}

}  // namespace

TEST(Handles, LiveUntilTheLastHandleCloses) {
    int alive = 0;
    HANDLE a = NewHandle(std::make_shared<Thing>(&alive));
    ASSERT_NE(nullptr, a);
    HANDLE b = nullptr;
    ASSERT_TRUE(DuplicateHandleLocal(a, &b));
    EXPECT_NE(a, b);
    // Both handles refer to the one object; duplicating makes no copy.
    EXPECT_EQ(1, alive);
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_EQ(1, alive);
    EXPECT_FALSE(CloseHandle(a));  // a stale handle is refused, not used
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_NE(nullptr, LookupHandleAs<Thing>(b));
    EXPECT_TRUE(CloseHandle(b));
    // The object goes with its last handle, at once and not at some later cleanup.
    EXPECT_EQ(0, alive);
    // A value that was never issued is looked up, not dereferenced, and simply gives null.
    EXPECT_EQ(nullptr, LookupHandle(reinterpret_cast<HANDLE>(uintptr_t{0x12345})));
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
}

TEST(Crypto, KeyDerivationAndStepwiseCbc) {
    // MD5("") and the provider's derivation of a key from it (computed apart).
    uint8_t h[16];
    Md5("", 0, h);
    EXPECT_EQ(L"d41d8cd98f00b204e9800998ecf8427e", HexLower(h, 16));
    uint8_t key[32];
    // The 32 bytes are two MD5 digests of 16 bytes joined together, which is also the most this
    // derivation can give: a request for 33 is refused below.
    ASSERT_TRUE(DeriveKeyFromMd5Hash(h, 16, key, 32));
    std::wstring hex = HexLower(key, 32);
    // The first half is MD5 of 0x36-padding XOR the hash, the second of 0x5C.
    uint8_t inner[64], outer[64], a[16], b[16];
    // The 16 hash bytes are padded with zeros to 64, MD5's block size, so from index 16 on the
    // pads are plain 0x36 and 0x5C.
    for (int i = 0; i < 64; ++i) {
        inner[i] = static_cast<uint8_t>(0x36 ^ (i < 16 ? h[i] : 0));
        outer[i] = static_cast<uint8_t>(0x5C ^ (i < 16 ? h[i] : 0));
    }
    Md5(inner, 64, a);
    Md5(outer, 64, b);
    EXPECT_EQ(HexLower(a, 16) + HexLower(b, 16), hex);
    EXPECT_FALSE(DeriveKeyFromMd5Hash(h, 16, key, 33));

    AesCbcKey k(key);
    uint8_t data[64];
    for (int i = 0; i < 48; ++i) data[i] = static_cast<uint8_t>(i);
    size_t len = 48;
    uint8_t whole[64];
    std::memcpy(whole, data, 48);
    // The length goes in as plaintext size and comes out as ciphertext size. As 48 is already a
    // multiple of 16, the final call adds a whole padding block, giving 64.
    ASSERT_TRUE(k.Encrypt(whole, &len, sizeof whole, true));
    EXPECT_EQ(64u, len);
    // The same in three steps.
    uint8_t steps[64];
    std::memcpy(steps, data, 48);
    // The pieces are 16, 32 and 0 bytes. The key object carries the chaining block from one call
    // to the next, and the final call above must have reset it, or these steps would not match the
    // whole.
    size_t n = 16;
    ASSERT_TRUE(k.Encrypt(steps, &n, 16, false));
    n = 32;
    ASSERT_TRUE(k.Encrypt(steps + 16, &n, 48, false));
    // A final call with no data still writes the padding block, so it needs 16 bytes of room and
    // returns 16.
    n = 0;
    ASSERT_TRUE(k.Encrypt(steps + 48, &n, 16, true));
    EXPECT_EQ(16u, n);
    EXPECT_EQ(0, std::memcmp(whole, steps, 64));
    // Before the final call only whole blocks are accepted, since nothing would pad the remainder.
    n = 15;
    EXPECT_FALSE(k.Encrypt(steps, &n, 64, false));
    n = 16;
    EXPECT_FALSE(k.Encrypt(steps, &n, 16, true));  // the padding block would not fit
    len = 64;
    // Decryption works in place and takes the padding off again, so the length drops from 64 to
    // 48.
    ASSERT_TRUE(k.Decrypt(whole, &len, true));
    EXPECT_EQ(48u, len);
    EXPECT_EQ(0, std::memcmp(whole, data, 48));
    // A block whose decrypted end is not valid padding makes the final call fail.
    uint8_t bad[16] = {};
    len = 16;
    EXPECT_FALSE(k.Decrypt(bad, &len, true));
}

TEST(Tokens, LogonCodesAndPrivileges) {
    SKIP_WITHOUT_ACCOUNTS();
    HostAccount admin("ta", "T0k-admin!", true);
    HostAccount user("tu", "T0k-user!", false);
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE(user.ok());
    // Starts as a non-null value, so the null check below proves that a failed logon clears the
    // output.
    HANDLE t = INVALID_HANDLE_VALUE;
    EXPECT_EQ(ERROR_LOGON_FAILURE, LogonUser(admin.wname(), L".", L"nope", LOGON32_LOGON_NETWORK, &t));
    EXPECT_EQ(nullptr, t);
    // An unknown account gives the same code as a wrong password.
    EXPECT_EQ(ERROR_LOGON_FAILURE, LogonUser(L"nx-no-such-user", L".", L"x", LOGON32_LOGON_NETWORK, &t));

    ASSERT_EQ(ERROR_SUCCESS, LogonUser(admin.wname(), L".", L"T0k-admin!", LOGON32_LOGON_BATCH, &t));
    TokenInfo info;
    ASSERT_EQ(ERROR_SUCCESS, GetTokenInfo(t, &info));
    EXPECT_EQ(admin.uid(), info.uid);
    EXPECT_TRUE(info.administrator);
    bool member = false;
    ASSERT_EQ(ERROR_SUCCESS, CheckTokenMembership(t, kAdministratorsSid, &member));
    EXPECT_TRUE(member);
    // An administrator's token holds the privilege from the start, but disabled: it has to be
    // enabled before it has effect.
    EXPECT_FALSE(IsTokenPrivilegeEnabled(t, SE_BACKUP_NAME));
    // Starts true so that the false below must have been written by the call, which reports the
    // state before the change. The privilege name is matched without case.
    bool was = true;
    EXPECT_EQ(ERROR_SUCCESS, AdjustTokenPrivilege(t, L"sebackupprivilege", true, &was));
    EXPECT_FALSE(was);
    EXPECT_TRUE(IsTokenPrivilegeEnabled(t, SE_BACKUP_NAME));
    EXPECT_EQ(ERROR_NO_SUCH_PRIVILEGE, AdjustTokenPrivilege(t, L"SeMadeUpPrivilege", true));

    HANDLE u = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, LogonUser(user.wname(), L"", L"T0k-user!", LOGON32_LOGON_NETWORK, &u));
    ASSERT_EQ(ERROR_SUCCESS, CheckTokenMembership(u, kAdministratorsSid, &member));
    EXPECT_FALSE(member);
    // The name is known but this token does not hold the privilege, which is a different code from
    // the one for an unknown name.
    EXPECT_EQ(ERROR_NOT_ALL_ASSIGNED, AdjustTokenPrivilege(u, SE_RESTORE_NAME, true));
    TokenInfo uinfo;
    ASSERT_EQ(ERROR_SUCCESS, GetTokenInfo(u, &uinfo));
    // Each logon has a session id of its own.
    EXPECT_NE(info.logonId.LowPart, uinfo.logonId.LowPart);
    CloseHandle(t);
    CloseHandle(u);
}

TEST(Tokens, ImpersonationIsPerThreadAndPrivilegesKeepTheirAccess) {
    SKIP_WITHOUT_ACCOUNTS();
    HostAccount admin("tb", "T0k-admin!", true);
    HostAccount user("tv", "T0k-user!", false);
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE(user.ok());
    const std::string privateDir = nox_test::MakeTempFolder("root-only");  // 0700, root's
    const std::string openDir = nox_test::MakeTempFolder("open");
    ASSERT_EQ(0, ::chmod(openDir.c_str(), 0777));
    // Search permission without read lets the accounts pass through the root to the folders below
    // it. Without it even the open folder would be out of reach.
    ASSERT_EQ(0, ::chmod(nox_test::TestDataRoot().c_str(), 0711));

    HANDLE a = nullptr, u = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, LogonUser(admin.wname(), L".", L"T0k-admin!", LOGON32_LOGON_BATCH, &a));
    ASSERT_EQ(ERROR_SUCCESS, LogonUser(user.wname(), L".", L"T0k-user!", LOGON32_LOGON_BATCH, &u));
    // Privileges are enabled before the token is put on a thread, as the run below uses them as
    // they are in the token.
    ASSERT_EQ(ERROR_SUCCESS, AdjustTokenPrivilege(a, SE_BACKUP_NAME, true));
    ASSERT_EQ(ERROR_SUCCESS, AdjustTokenPrivilege(a, SE_RESTORE_NAME, true));

    // The initial values are ones the successful run must overwrite, so a step that never ran
    // shows as a failure.
    struct Seen {
        DWORD rc = 99;
        bool privateOk = false, openOk = false, tokenOk = false;
        unsigned euid = 0;
    };
    // Each token gets a fresh thread, so identities cannot mix and the main thread is not touched.
    // Results are collected in a struct and asserted after the join.
    auto run = [&](HANDLE token, const std::string& tag) {
        Seen s;
        std::thread([&] {
            s.rc = ImpersonateToken(token);
            s.euid = ::geteuid();
            s.privateOk = CanCreate(privateDir + "/" + tag);
            s.openOk = CanCreate(openDir + "/" + tag);
            HANDLE mine = nullptr;
            s.tokenOk = OpenThreadToken(&mine) == ERROR_SUCCESS;
            // A null handle means no token was opened, so there is nothing to close.
            if (mine) CloseHandle(mine);
            RevertThreadToSelf();
        }).join();
        return s;
    };
    const Seen sa = run(a, "admin");
    ASSERT_EQ(ERROR_SUCCESS, sa.rc);
    EXPECT_EQ(admin.uid(), sa.euid);
    EXPECT_TRUE(sa.privateOk);  // the restore privilege writes anywhere
    EXPECT_TRUE(sa.openOk);
    EXPECT_TRUE(sa.tokenOk);
    // The privilege widens access but not ownership: the new file belongs to the account, not to
    // root.
    EXPECT_EQ(admin.uid(), nox_test::OwnerOf(privateDir + "/admin"));

    const Seen su = run(u, "user");
    ASSERT_EQ(ERROR_SUCCESS, su.rc);
    EXPECT_EQ(user.uid(), su.euid);
    EXPECT_FALSE(su.privateOk);  // only the user's own access
    EXPECT_TRUE(su.openOk);
    EXPECT_EQ(user.uid(), nox_test::OwnerOf(openDir + "/user"));

    // Both impersonations ended with their threads, and this one was root throughout.
    EXPECT_EQ(0u, ::geteuid());
    EXPECT_FALSE(IsThreadImpersonating());
    HANDLE none = nullptr;
    // A thread that does not impersonate has no token of its own; the call does not fall back to
    // the process token.
    EXPECT_EQ(ERROR_NO_TOKEN, OpenThreadToken(&none));
    EXPECT_TRUE(CanCreate(privateDir + "/main"));
    EXPECT_EQ(0u, nox_test::OwnerOf(privateDir + "/main"));
    EXPECT_TRUE(RevertToSelf());  // not impersonating: nothing to do
    CloseHandle(a);
    CloseHandle(u);
    ::chmod(nox_test::TestDataRoot().c_str(), 0700);
}

// A program started with a token runs wholly as the token's user, as
// CreateProcessAsUser gives it the logon: every user id is the user's, the
// enabled privileges stay as the program's capabilities, and it is not run in
// the loader's secure mode (which would drop its library path). One started
// without a token is the process's, whoever the thread impersonates.
TEST(Tokens, AProgramStartedWithATokenRunsAsItsUserWithItsPrivileges) {
    SKIP_WITHOUT_ACCOUNTS();
    HostAccount admin("sb", "T0k-admin!", true);
    HostAccount user("sv", "T0k-user!", false);
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE(user.ok());
    const std::string privateDir = nox_test::MakeTempFolder("root-only");  // 0700, root's
    {
        std::ofstream f(privateDir + "/secret");
        f << "root's\n";
    }
    // Readable by root alone, so another user can read it only through a privilege.
    ASSERT_EQ(0, ::chmod((privateDir + "/secret").c_str(), 0600));
    HANDLE a = nullptr, u = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, LogonUser(admin.wname(), L".", L"T0k-admin!", LOGON32_LOGON_BATCH, &a));
    ASSERT_EQ(ERROR_SUCCESS, LogonUser(user.wname(), L".", L"T0k-user!", LOGON32_LOGON_BATCH, &u));
    // Only the backup privilege is enabled here, so exactly one capability is expected in the
    // child.
    ASSERT_EQ(ERROR_SUCCESS, AdjustTokenPrivilege(a, SE_BACKUP_NAME, true));
    ::setenv("LD_LIBRARY_PATH", "/nox-library-path", 1);
    // The thread impersonates in both modes; only the start's userToken differs. With asUser false
    // this shows that the child does not inherit the thread's impersonation.
    auto run = [&](HANDLE token, bool asUser = true) {
        std::string out;
        DWORD exitCode = 99;
        std::thread([&] {
            ASSERT_EQ(ERROR_SUCCESS, ImpersonateToken(token));
            ProcessStart start;
            if (asUser) start.userToken = token;
            // The shell reports its own ids and capabilities, then tries the secret. The fallback
            // echo keeps the exit code 0 when cat fails, so a refusal shows in the output and not
            // as a failed run.
            start.program = L"/bin/sh";
            start.args = {
                L"-c", plat::FromUtf8("grep -E '^(Uid|Gid|CapAmb):' /proc/self/status; echo \"lib $LD_LIBRARY_PATH\"; "
                                      "cat " +
                                      privateDir + "/secret 2>/dev/null || echo unreadable")};
            EXPECT_EQ(ERROR_SUCCESS, RunCapturingOutput(start, &out, &exitCode));
            RevertThreadToSelf();
        }).join();
        EXPECT_EQ(0u, exitCode);
        return out;
    };
    // The Uid line lists the real, effective, saved and filesystem ids, each after a tab.
    // Requiring the same number four times rules out a child that changed just its effective id.
    const auto ids = [](unsigned id) {
        const std::string n = std::to_string(id);
        return "\t" + n + "\t" + n + "\t" + n + "\t" + n + "\n";
    };
    const std::string seenByAdmin = run(a);
    EXPECT_NE(std::string::npos, seenByAdmin.find("Uid:" + ids(admin.uid()))) << seenByAdmin;
    // The mask has a bit per capability number: CAP_DAC_READ_SEARCH is 2, so 1 << 2 gives 4.
    EXPECT_NE(std::string::npos, seenByAdmin.find("CapAmb:\t0000000000000004\n"))
        << seenByAdmin;  // CAP_DAC_READ_SEARCH
    // The loader removes this variable in secure mode, so seeing it in the child shows that mode
    // was not entered.
    EXPECT_NE(std::string::npos, seenByAdmin.find("lib /nox-library-path\n")) << seenByAdmin;
    EXPECT_NE(std::string::npos, seenByAdmin.find("root's\n")) << seenByAdmin;  // the backup privilege reads anything

    const std::string seenByUser = run(u);
    EXPECT_NE(std::string::npos, seenByUser.find("Uid:" + ids(user.uid()))) << seenByUser;
    // Without an enabled privilege the capability set is empty, and the secret stays closed to the
    // user.
    EXPECT_NE(std::string::npos, seenByUser.find("CapAmb:\t0000000000000000\n")) << seenByUser;
    EXPECT_NE(std::string::npos, seenByUser.find("unreadable\n")) << seenByUser;

    const std::string seenByProcess = run(u, false);
    EXPECT_NE(std::string::npos, seenByProcess.find("Uid:" + ids(0))) << seenByProcess;
    EXPECT_NE(std::string::npos, seenByProcess.find("root's\n")) << seenByProcess;
    ::unsetenv("LD_LIBRARY_PATH");

    // The starting thread and the process keep their own identity.
    EXPECT_EQ(0u, ::geteuid());
    EXPECT_FALSE(IsThreadImpersonating());
    CloseHandle(a);
    CloseHandle(u);
}

TEST(Tokens, AProcessIdentityScopeActsAsTheProcessAndPutsTheImpersonationBack) {
    SKIP_WITHOUT_ACCOUNTS();
    HostAccount user("ts", "T0k-scope!", false);
    ASSERT_TRUE(user.ok());
    const std::string privateDir = nox_test::MakeTempFolder("root-only");  // 0700, root's
    HANDLE u = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, LogonUser(user.wname(), L".", L"T0k-scope!", LOGON32_LOGON_BATCH, &u));
    DWORD rc = 99;
    // Each starts as a value its check would reject, so a thread that returns early cannot pass by
    // accident.
    unsigned inScope = 1, inInner = 1, after = 0;
    bool created = false, impersonatingAfter = false;
    std::thread([&] {
        rc = ImpersonateToken(u);
        // Only leaves the thread; the failure is reported by the assertion on rc after the join.
        if (rc != ERROR_SUCCESS) return;
        {
            // Takes the impersonation off for the block's lifetime, so file access is judged as
            // root, and puts it back at the closing brace.
            const ProcessIdentityScope outer;
            inScope = ::geteuid();
            created = CanCreate(privateDir + "/by-process");
            {
                const ProcessIdentityScope inner;  // nested: nothing to take off
                inInner = ::geteuid();
            }
        }
        // Read after both scopes have ended: the user's identity must be back without a new
        // ImpersonateToken call.
        after = ::geteuid();
        impersonatingAfter = IsThreadImpersonating();
        RevertThreadToSelf();
    }).join();
    CloseHandle(u);
    ASSERT_EQ(ERROR_SUCCESS, rc);
    EXPECT_EQ(0u, inScope);
    EXPECT_EQ(0u, inInner);
    EXPECT_TRUE(created);
    EXPECT_EQ(0u, nox_test::OwnerOf(privateDir + "/by-process"));
    EXPECT_EQ(user.uid(), after);
    EXPECT_TRUE(impersonatingAfter);
    // A thread that does not impersonate is left alone.
    {
        // With nothing to take off, the scope must not leave an impersonation behind when it ends.
        const ProcessIdentityScope scope;
        EXPECT_FALSE(IsThreadImpersonating());
    }
    EXPECT_FALSE(IsThreadImpersonating());
    EXPECT_EQ(0u, ::geteuid());
}

// A new-credentials logon checks nothing and keeps the caller's identity (its
// impersonation's, else the process's) in a logon session of its own.
TEST(Tokens, ANewCredentialsLogonKeepsTheCallersIdentity) {
    // The process's own token is the reference, since this thread does not impersonate. No
    // accounts are created, so the test needs no root.
    HANDLE process = nullptr;
    ASSERT_EQ(0u, plat::OpenProcessToken(&process));
    plat::TokenInfo own;
    ASSERT_EQ(0u, plat::GetTokenInfo(process, &own));
    CloseHandle(process);
    HANDLE first = nullptr, second = nullptr;
    // Neither the account nor the domain has to exist and the password is not compared with
    // anything.
    ASSERT_EQ(0u,
              plat::LogonUser(L"nobody-here", L"FARDOMAIN", L"any password", LOGON32_LOGON_NEW_CREDENTIALS, &first));
    ASSERT_EQ(0u, plat::LogonUser(L"nobody-here", L"", L"", LOGON32_LOGON_NEW_CREDENTIALS, &second));
    plat::TokenInfo a, b;
    ASSERT_EQ(0u, plat::GetTokenInfo(first, &a));
    ASSERT_EQ(0u, plat::GetTokenInfo(second, &b));
    EXPECT_EQ(own.uid, a.uid);
    EXPECT_EQ(own.user, a.user);
    EXPECT_EQ(own.administrator, a.administrator);
    // A logon id has two halves, and sessions differ if either does, so both are compared
    // together. The three sessions here must be distinct.
    EXPECT_FALSE(a.logonId.LowPart == own.logonId.LowPart && a.logonId.HighPart == own.logonId.HighPart);
    EXPECT_FALSE(a.logonId.LowPart == b.logonId.LowPart && a.logonId.HighPart == b.logonId.HighPart);
    HANDLE none = nullptr;
    // An empty user name is the one thing still refused, even though credentials go unchecked.
    EXPECT_EQ(ERROR_LOGON_FAILURE, plat::LogonUser(L"", L"", L"", LOGON32_LOGON_NEW_CREDENTIALS, &none));
    CloseHandle(first);
    CloseHandle(second);
}
