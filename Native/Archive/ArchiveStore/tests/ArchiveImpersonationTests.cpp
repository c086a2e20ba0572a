// A share that refuses the job's account because this process's session is
// connected to its server under another one (602): the open is retried once
// as the service account, whose host account the test makes. The retry's
// outcome decides: the share reached and written as that account (which
// must then be able to write the installation's folders: the local catalog
// and CloudGate's working folders), the share refused to it for writing
// (7737), or the retry failing as well (7720, the impersonation undone).
//
// QxImpersonate keeps the token it first builds for the life of the process,
// as a job process keeps it for its one job. Every test that impersonates
// therefore does so in a child process of its own, so that the retry acts as
// the account that test made, and this process never holds a token.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "ArchiveRoad.h"
#include "CoreFuncsHostServices.h"
#include "DataRoot.h"
#include "HostAccounts.h"
#include "ModuleLog.h"
#include "Registry.h"
#include "ShareConnections.h"
#include "Token.h"

using namespace archive_test;

namespace {

constexpr const wchar_t* kServer = L"h30imp";
constexpr const wchar_t* kShare = L"arch";
const std::string kServicePassword = "Svc-pw-7731";

class ArchiveImpersonationTest : public ArchiveRoadTest {
protected:
    void SetUp() override {
        const std::string why = nox_test::AccountTestsUnavailable();
        if (!why.empty()) GTEST_SKIP() << "impersonation tests skipped: " << why;
        ArchiveRoadTest::SetUp();
        // The service account reaches the test's folders through the data root.
        ASSERT_EQ(0, ::chmod(nox_test::TestDataRoot().c_str(), 0711));
        plat::PathMap::SetShare(kServer, kShare, m_dest);
        ASSERT_EQ(0u, plat::ShareAccounts::Add(kServer, kShare, L"alice", L"Alice-pw"));
        ASSERT_EQ(0u, plat::ShareAccounts::Add(kServer, kShare, L"bob", L"Bob-pw"));
        // This process's own session holds the server under alice.
        m_remote = L"\\\\" + std::wstring(kServer) + L"\\" + kShare;
        NETRESOURCEW r{};
        r.dwType = RESOURCETYPE_DISK;
        r.lpRemoteName = m_remote.data();
        ASSERT_EQ(0u, WNetAddConnection2W(&r, L"Alice-pw", L"alice", 0));
        m_started = true;
    }
    void TearDown() override {
        if (!m_started) return;
        ArchiveRoadTest::TearDown();
        QxRevertToSelf();
        (void)WNetCancelConnection2W(m_remote.c_str(), 0, TRUE);
        (void)plat::ShareAccounts::Remove(kServer, kShare, L"alice");
        (void)plat::ShareAccounts::Remove(kServer, kShare, L"bob");
        plat::PathMap::RemoveShare(kServer, kShare);
        (void)::chmod(nox_test::TestDataRoot().c_str(), 0700);
        if (m_logsGiven) (void)std::system(("chown -R 0 " + plat::DataRootFolder("Logs")).c_str());
        // The stored service account goes, so that a later test does not log
        // on as this test's account (gone with it) and mark the account invalid.
        plat::RegKey k;
        if (k.Open(HKEY_LOCAL_MACHINE, kProductRegKey, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
            RegDeleteValueW(k.get(), L"AdminUser");
            RegDeleteValueW(k.get(), L"AdminPassword");
        }
    }

    // The job's destination: the share under bob.
    void PrepareShareJob(const wchar_t* password) {
        PrepareJob(m_remote + L"\\", 3);
        m_user = L"bob";
        m_password = password;
        m_disk.pwszUserName = m_user.data();
        m_disk.pwszPassword = m_password.data();
        m_job.ulShrMemID = 6020;
    }
    // The service account the retry impersonates.
    void StoreServiceAccount(const std::string& user, const std::string& password) {
        std::string plain = plat::ToUtf16LeBytes(plat::FromUtf8(password));
        DWORD size = static_cast<DWORD>(plain.size());
        ASSERT_EQ(0, QxEncryptData(nullptr, &size, 0));
        std::vector<BYTE> blob(size);
        std::memcpy(blob.data(), plain.data(), plain.size());
        DWORD length = static_cast<DWORD>(plain.size());
        ASSERT_EQ(0, QxEncryptData(blob.data(), &length, size));
        plat::RegKey k;
        ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, kProductRegKey));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(k.get(), L"AdminUser", plat::FromUtf8(user)));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetBinary(k.get(), L"AdminPassword", blob.data(), length));
    }
    // CloudGate's working folders made by a session of this process's own,
    // so that they can be handed to the service account; CloudGate is
    // stopped again, for the child to start its own.
    void MakeCloudGateFolders() {
        const _QXARCHIVEJOBSCRIPT share = m_job;
        PrepareJob(plat::FromUtf8(m_dest), 3);
        OpenSession();
        CloseSession();
        BLOCKSTORE_DeInitVTQ();
        m_job = share;
    }
    // Runs the part of a test that impersonates in a child process, which
    // closes what it opened before it ends; its failures are printed there.
    void InChildProcess(const std::function<void()>& body) {
        const int rc = nox_test::WaitChild(nox_test::RunInChild([&] {
            body();
            while (m_open > 0) CloseSession();
            BLOCKSTORE_DeInitVTQ();
            return ::testing::Test::HasFailure() ? 1 : 0;
        }));
        EXPECT_EQ(0, rc) << "the child process failed (its failures are printed above)";
    }
    // The open whose impersonated retry fails as well: 7720, the impersonation undone.
    void OpenWithAFailingRetry() {
        const size_t before = ActivityCount(L"\t7720\t");
        InChildProcess([&] {
            OpenSession(0);
            EXPECT_NE(0u, m_lastError);
            EXPECT_NE(602u, m_lastError);
            EXPECT_EQ(before + 1, ActivityCount(L"\t7720\t"));
            EXPECT_FALSE(plat::IsThreadImpersonating());
            EXPECT_EQ(1, CloseCloudSession());
        });
    }
    // Whether an account reaches the test program's folder, where the libraries
    // its impersonated thread loads lie: a build below a folder that only root
    // may enter (a clone in a private temporary folder) keeps it out.
    static bool ProgramFolderReachableBy(uid_t uid) {
        const passwd* account = ::getpwuid(uid);
        if (!account) return false;
        const gid_t gid = account->pw_gid;
        const std::string folder = nox_test::ProgramFolder();
        const pid_t child = nox_test::RunInChild([&] {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
                return 2;
            return ::access(folder.c_str(), R_OK | X_OK) == 0 ? 0 : 1;
        });
        return nox_test::WaitChild(child) == 0;
    }
    // Stores service as the service account and makes CloudGate's folders;
    // skips the test when the account cannot reach this program's folder.
    void UseReachingServiceAccount(const nox_test::HostAccount& service) {
        if (!ProgramFolderReachableBy(service.uid()))
            GTEST_SKIP() << "the service account cannot reach the test program's folder " << nox_test::ProgramFolder()
                         << " (a folder above it is closed to other accounts)";
        StoreServiceAccount(service.name(), kServicePassword);
        MakeCloudGateFolders();
    }
    // The folders (and the activity log, unless told) become the account's.
    void GiveTo(uid_t uid, const std::vector<std::string>& folders, bool logs = true) {
        for (const std::string& folder : folders)
            ASSERT_EQ(0, std::system(("chown -R " + std::to_string(uid) + " " + folder).c_str())) << folder;
        if (!logs) return;
        ASSERT_EQ(0, std::system(("chown -R " + std::to_string(uid) + " " + plat::DataRootFolder("Logs")).c_str()));
        m_logsGiven = true;
    }
    static size_t ActivityCount(const wchar_t* id) {
        const std::string log = nox_test::ReadHostFile(plat::DataRootFolder("Logs") + "/Activity.log");
        const std::wstring text = plat::FromUtf16LeBytes(log.data(), log.size());
        size_t n = 0;
        for (size_t at = text.find(id); at != std::wstring::npos; at = text.find(id, at + 1)) ++n;
        return n;
    }

    std::wstring m_remote, m_user;
    bool m_started = false;
    bool m_logsGiven = false;
};

TEST_F(ArchiveImpersonationTest, WithoutAServiceAccountTheRetryFailsAndNothingStaysImpersonated) {
    PrepareShareJob(L"Bob-pw");
    const size_t before = ActivityCount(L"\t7720\t");
    OpenSession(0);
    EXPECT_EQ(602u, m_lastError);
    EXPECT_EQ(before + 1, ActivityCount(L"\t7720\t"));
    EXPECT_FALSE(plat::IsThreadImpersonating());
    EXPECT_EQ(1, CloseCloudSession());  // the empty session of the failed open
}

TEST_F(ArchiveImpersonationTest, ARetryThatFailsAsWellUndoesTheImpersonation) {
    nox_test::HostAccount service("h30s", kServicePassword, false);
    ASSERT_TRUE(service.ok());
    StoreServiceAccount(service.name(), kServicePassword);
    PrepareShareJob(L"not-bobs-password");  // refused for the conflict first, then for the password
    OpenWithAFailingRetry();
}

TEST_F(ArchiveImpersonationTest, AServiceAccountThatMayNotWriteTheInstallationFailsTheRetry) {
    nox_test::HostAccount service("h30i", kServicePassword, false);
    ASSERT_TRUE(service.ok());
    StoreServiceAccount(service.name(), kServicePassword);
    // The destination is the service account's, the installation (CloudGate's working folders) is not.
    ASSERT_EQ(0, std::system(("chown -R " + std::to_string(service.uid()) + " " + m_dest).c_str()));
    PrepareShareJob(L"Bob-pw");
    OpenWithAFailingRetry();
}

TEST_F(ArchiveImpersonationTest, AServiceAccountThatMayWriteArchivesAndRestoresThroughTheShare) {
    nox_test::HostAccount service("h30w", kServicePassword, false);
    ASSERT_TRUE(service.ok());
    ASSERT_NO_FATAL_FAILURE(UseReachingServiceAccount(service));
    if (IsSkipped()) return;
    const uid_t uid = service.uid();
    GiveTo(uid, {m_install, m_dest});
    PrepareShareJob(L"Bob-pw");
    InChildProcess([&] {
        OpenSession();
        EXPECT_TRUE(plat::IsThreadImpersonating());  // the thread stays impersonated
        const Streams file = {Stream{0x80, u"$DATA", false, Pattern(70000, 9)}};
        IFileStoreApp* app = InitFileStore();
        ASSERT_NE(nullptr, app);
        EXPECT_TRUE(Archive(app, L"C:\\imp\\f.bin", file, 4096));
        EndFileStore(&app);
        Streams back;
        ASSERT_TRUE(Restore(L"C:\\imp\\f.bin", 1, &back));
        ASSERT_EQ(1u, back.size());
        EXPECT_TRUE(back[0].bytes == file[0].bytes);
        // The local catalog was written as the service account.
        bool found = false;
        for (const auto& e : std::filesystem::recursive_directory_iterator(m_install + "/Catalog")) {
            if (!e.is_regular_file()) continue;
            found = true;
            EXPECT_EQ(uid, nox_test::OwnerOf(e.path().string())) << e.path();
        }
        EXPECT_TRUE(found);
        CloseSession();
        EXPECT_TRUE(QxRevertToSelf());
    });
}

TEST_F(ArchiveImpersonationTest, AServiceAccountThatMayNotWriteTheShareIsRefusedWith7737) {
    nox_test::HostAccount service("h30r", kServicePassword, false);
    ASSERT_TRUE(service.ok());
    ASSERT_NO_FATAL_FAILURE(UseReachingServiceAccount(service));
    if (IsSkipped()) return;
    GiveTo(service.uid(), {m_install}, false);  // the activity log stays root's
    // Root's: the service account may read the destination, not write it.
    ASSERT_EQ(0, std::system(("chmod -R a+rX,go-w " + m_dest).c_str()));
    PrepareShareJob(L"Bob-pw");
    const size_t before = ActivityCount(L"\t7737\t");
    InChildProcess([&] {
        OpenSession(0);
        EXPECT_TRUE(plat::IsThreadImpersonating());  // the open succeeded impersonated; the check refused
        EXPECT_TRUE(QxRevertToSelf());
        EXPECT_EQ(before + 1, ActivityCount(L"\t7737\t"));  // written although the account may not write the log
        EXPECT_EQ(1, CloseCloudSession());
    });
}

}  // namespace
