/*
 * Checks that changing the admin account also re-protects the key store, so that the saved account
 * and the store keep matching. The fixture puts two test passwords into a store; a test then
 * changes the account and compares the saved user, the store bytes with their .tmp and .bak
 * neighbours, and the activity log. A change prepares the new store as .tmp, saves the account and
 * then renames .tmp into place. The tests break that path with injected file faults, a store held
 * open by another process, a damaged or absent store, and a child process that dies halfway.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "FaultFs.h"
#include "KeyStore/PasswordManagement.h"
#include "KeyStore/SessionPassword.h"
#include "KeyStoreTestSupport.h"

using namespace plat;
using namespace nox_test;

namespace {

const std::wstring kProduct = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox";

// The error code is dropped, so false stands for any failure to open, not just a refused password.
// The object is released at once because a store held open can make an account change fail, as
// AStoreInUseKeepsTheOldAccount shows.
bool OpensUnder(const std::wstring& store, const wchar_t* user, const wchar_t* password) {
    LONG err = 0;
    IPasswordManagement* pm = CreatePasswordManagementEx(store.c_str(), user, password, &err, nullptr);
    if (!pm) return false;
    pm->Release();
    return true;
}

std::string ActivityLog() {
    std::string bytes;
    // a missing file reads as empty
    (void)ReadWholeFile(FromUtf8(nox_test::TestDataRoot() + "/Logs/Activity.log"), &bytes);
    return bytes;
}

// Number and text are looked up separately in the raw UTF-16LE bytes, so they may match in
// different entries.
bool HasActivity(DWORD id, const std::wstring& text) {
    const std::string log = ActivityLog();
    return log.find(ToUtf16LeBytes(std::to_wstring(id))) != std::string::npos &&
           log.find(ToUtf16LeBytes(text)) != std::string::npos;
}

// Every log file of the installation and the data root, for secrets.
bool LogsContain(const KeyStoreInstall& inst, const std::wstring& secret) {
    for (const std::string& folder : {inst.install + "/Logs", nox_test::TestDataRoot() + "/Logs"}) {
        std::vector<DirEntry> entries;
        (void)Fs().List(FromUtf8(folder), &entries);  // a missing folder lists nothing
        for (const DirEntry& e : entries) {
            std::string bytes;
            (void)ReadWholeFile(FromUtf8(folder + "/") + e.name, &bytes);  // a missing file reads as empty
            // Both encodings are tried, because a log may hold its text as UTF-16LE, like
            // Activity.log, or as UTF-8.
            if (bytes.find(ToUtf16LeBytes(secret)) != std::string::npos ||
                bytes.find(ToUtf8(secret)) != std::string::npos)
                return true;
        }
    }
    return false;
}

class AccountChange : public ::testing::Test {
protected:
    void SetUp() override {
        // The Debug values are written before the first password is added, so they are in place
        // for everything whose logs are later searched for secrets. A failed ASSERT here makes
        // GoogleTest skip the test body.
        RegKey debug;
        ASSERT_EQ(ERROR_SUCCESS, debug.Create(HKEY_LOCAL_MACHINE, kProduct + L"\\Debug"));
        ASSERT_EQ(ERROR_SUCCESS, RegSetDword(debug.get(), L"CoreFuncs", 4));
        ASSERT_EQ(ERROR_SUCCESS, RegSetDword(debug.get(), L"MasterKeyMgr", 4));
        for (unsigned n : {1u, 2u}) ASSERT_EQ(0u, AddTestPassword(n));
    }
    KeyStoreInstall inst;
};

}  // namespace

TEST_F(AccountChange, ReprotectsTheStoreForTheNewAccount) {
    // Taken before the change, because .bak must later hold exactly these bytes.
    const std::string before = inst.Bytes();
    ASSERT_EQ(0u, QxSetAdminAccount(L"svc2", L"Svc-pw2"));
    EXPECT_EQ(L"svc2", StoredUser());
    EXPECT_EQ(TestPassword(1), StoredPassword(TestGuid(1)));
    EXPECT_EQ(TestPassword(2), StoredPassword(TestGuid(2)));
    EXPECT_TRUE(OpensUnder(inst.store, L"svc2", L"Svc-pw2"));
    EXPECT_FALSE(OpensUnder(inst.store, L"svc", L"Svc-pw1"));
    EXPECT_EQ(before, inst.Bytes(".bak"));
    EXPECT_FALSE(inst.Exists(".tmp"));
    EXPECT_TRUE(HasActivity(7183, L"svc2"));

    // The same account in another case and with the same password: the store stays as it is.
    const std::string now = inst.Bytes();
    ASSERT_EQ(0u, QxSetAdminAccount(L"SVC2", L"Svc-pw2"));
    EXPECT_EQ(L"SVC2", StoredUser());
    EXPECT_EQ(now, inst.Bytes());
    EXPECT_EQ(TestPassword(1), StoredPassword(TestGuid(1)));

    // The key store's own export re-protects the store only.
    ASSERT_EQ(0u, QxUpdateAdminAccountInKeyMgmtDB(L"svc3", L"Svc-pw3"));
    EXPECT_TRUE(OpensUnder(inst.store, L"svc3", L"Svc-pw3"));
    EXPECT_FALSE(OpensUnder(inst.store, L"svc2", L"Svc-pw2"));

    // Searched last, so that the logs already cover all three account changes above.
    for (const wchar_t* secret : {L"Svc-pw1", L"Svc-pw2", L"Svc-pw3"})
        EXPECT_FALSE(LogsContain(inst, secret)) << ToUtf8(secret);
    EXPECT_FALSE(LogsContain(inst, TestPassword(1)));
}

TEST_F(AccountChange, AFailedReprotectionKeepsTheOldAccountAndStore) {
    const std::string before = inst.Bytes();
    struct Case {
        const char* what;
        nox_test::FaultSpec spec;
    };
    nox_test::FaultSpec writeTmp;
    // The fault never runs out, so a repeated attempt inside the call would fail as well.
    writeTmp.count = nox_test::FaultSpec::kForever;
    writeTmp.error = ERROR_DISK_FULL;
    writeTmp.ops = nox_test::kOpWrite;
    writeTmp.pathContains = L"NoxKM.dat.tmp";
    nox_test::FaultSpec renameTmp;
    renameTmp.count = nox_test::FaultSpec::kForever;
    renameTmp.error = ERROR_ACCESS_DENIED;
    renameTmp.ops = nox_test::kOpRename;
    renameTmp.pathContains = L"NoxKM.dat.tmp";
    // Failing to keep the old store must cancel the change too, although the new store itself
    // could be written.
    nox_test::FaultSpec backup;
    backup.count = nox_test::FaultSpec::kForever;
    backup.error = ERROR_DISK_FULL;
    backup.ops = nox_test::kOpWrite;
    backup.pathContains = L"NoxKM.dat.bak";
    for (const Case& c : {Case{"writing the new store", writeTmp}, Case{"renaming it into place", renameTmp},
                          Case{"keeping the old one", backup}}) {
        SCOPED_TRACE(c.what);
        {
            // The inner block ends the fault before the checks below touch the files. The scope
            // object is declared after fs and so is destroyed before the object it refers to.
            nox_test::FaultFs fs;
            nox_test::ScopedFs scoped(fs);
            fs.InjectFault(c.spec);
            EXPECT_EQ(kKmUpdateFailed, QxSetAdminAccount(L"svc2", L"Svc-pw2"));
        }
        EXPECT_EQ(L"svc", StoredUser());
        // One copy of the bytes serves all three cases, since a failed change must leave the state
        // the next case starts from.
        EXPECT_EQ(before, inst.Bytes());
        EXPECT_FALSE(inst.Exists(".tmp"));
        EXPECT_EQ(TestPassword(1), StoredPassword(TestGuid(1)));
        // A failed change is logged as 7182 with the new user's name, a successful one as 7183.
        EXPECT_TRUE(HasActivity(7182, L"svc2"));
    }
}

TEST_F(AccountChange, AStoreInUseKeepsTheOldAccount) {
    const std::string before = inst.Bytes();
    IPasswordManagement* held = nullptr;
    ASSERT_EQ(0u, CreatePasswordManagementSmart(&held, nullptr, nullptr, nullptr));
    // The change runs in a second process while this one holds the store. The child hands its
    // verdict back as exit code, 0 for the expected kKmCannotOpen, because a failed expectation in
    // the child would not reach this process.
    const int rc = nox_test::WaitChild(
        nox_test::RunInChild([] { return QxSetAdminAccount(L"svc2", L"Svc-pw2") == kKmCannotOpen ? 0 : 1; }));
    held->Release();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(L"svc", StoredUser());
    EXPECT_EQ(before, inst.Bytes());
}

TEST_F(AccountChange, WithoutAUsableStoreTheAccountIsStillSaved) {
    // A store the old account cannot read stays as it is; the account changes.
    std::string damaged = inst.Bytes();
    damaged[0] = 'X';
    ASSERT_EQ(ERROR_SUCCESS, WriteFileAtomic(FromUtf8(inst.HostPath()), damaged, 0600));
    EXPECT_EQ(0u, QxSetAdminAccount(L"svc7", L"Svc-pw7"));
    EXPECT_EQ(L"svc7", StoredUser());
    EXPECT_EQ(damaged, inst.Bytes());
    // 7183 reports a re-protected store, so saving the account alone must not write it.
    EXPECT_FALSE(HasActivity(7183, L"svc7"));
    // No store at all: none is made.
    ASSERT_EQ(0, ::unlink(inst.HostPath().c_str()));
    EXPECT_EQ(0u, QxSetAdminAccount(L"svc3", L"Svc-pw3"));
    EXPECT_EQ(L"svc3", StoredUser());
    EXPECT_FALSE(inst.Exists());
}

TEST_F(AccountChange, AChangeCutBeforeItsRenameIsCompletedByTheNextOpen) {
    // The process dies after the new account was saved, before the new store
    // took the old one's place: nothing of it runs its clean-up.
    const int rc = nox_test::WaitChild(nox_test::RunInChild([this] {
        LONG err = 0;
        auto* pm = static_cast<PasswordManagement*>(
            CreatePasswordManagementEx(inst.store.c_str(), L"svc", L"Svc-pw1", &err, nullptr));
        // Exit codes 1 and 2 tell the parent which step failed. The object is deliberately not
        // released, and _exit skips destructors and exit handlers, so .tmp stays behind as after a
        // crash.
        if (!pm || pm->PrepareRewrite(L"svc2", L"Svc-pw2", true) != 0) return 1;
        QxSrvConfig cfg;
        if (cfg.SaveAdminAccount(L"svc2", L"Svc-pw2") != 0) return 2;
        ::_exit(0);
    }));
    ASSERT_EQ(0, rc);
    // Must be checked before StoredPassword, which opens the store and thereby finishes the
    // rename.
    EXPECT_TRUE(inst.Exists(".tmp"));
    EXPECT_EQ(L"svc2", StoredUser());
    EXPECT_EQ(TestPassword(1), StoredPassword(TestGuid(1)));
    EXPECT_EQ(TestPassword(2), StoredPassword(TestGuid(2)));
    EXPECT_FALSE(inst.Exists(".tmp"));
    EXPECT_TRUE(inst.Exists(".bak"));

    // A prepared change whose account was never saved is dropped: the old
    // account keeps its store.
    ASSERT_EQ(0, nox_test::WaitChild(nox_test::RunInChild([this] {
                  LONG err = 0;
                  auto* pm = static_cast<PasswordManagement*>(
                      CreatePasswordManagementEx(inst.store.c_str(), L"svc2", L"Svc-pw2", &err, nullptr));
                  // Here SaveAdminAccount is left out. The saved account is still svc2 while .tmp
                  // belongs to svc4, so the next open must discard .tmp instead of renaming it.
                  if (!pm || pm->PrepareRewrite(L"svc4", L"Svc-pw4", true) != 0) return 1;
                  ::_exit(0);
              })));
    EXPECT_TRUE(inst.Exists(".tmp"));
    EXPECT_EQ(TestPassword(1), StoredPassword(TestGuid(1)));
    EXPECT_FALSE(inst.Exists(".tmp"));
    EXPECT_TRUE(OpensUnder(inst.store, L"svc2", L"Svc-pw2"));
}
