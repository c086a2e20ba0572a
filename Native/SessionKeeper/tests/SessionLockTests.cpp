#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "Errors.h"
#include "KeeperTestSupport.h"
#include "Process.h"

using namespace keeper_test;

namespace {

// The lists of full sessions are built from the sessions on first use.
class LockTest : public TwoFolderChain {
protected:
    static std::vector<std::wstring> Sorted(std::vector<std::wstring> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
};

std::vector<std::vector<std::wstring>> One(std::vector<std::wstring> files) { return {std::move(files)}; }

}  // namespace

TEST(SessionLockFactory, KindsOutsideOneToTenMakeNoObject) {
    for (int32_t type : {0, 11, -1, 1000}) {
        IQxSessLck* lock = reinterpret_cast<IQxSessLck*>(1);
        EXPECT_EQ(0u, CreateIQxSessLck(type, &lock)) << type;
        EXPECT_EQ(nullptr, lock) << type;
    }
    for (int32_t type = 1; type <= 10; ++type) {
        SessLockPtr lock = NewSessLock(type);
        EXPECT_NE(nullptr, lock);
    }
    EXPECT_EQ(ERROR_INVALID_PARAMETER, CreateIQxSessLck(1, nullptr));
}

TEST_F(LockTest, RestoreLocksTheRecoveryPointBackToItsFullSessionInEachFolder) {
    SessLockPtr lock = NewSessLock(kSessLockRestore);
    std::vector<SessionLockHolder> holders;
    ASSERT_EQ(0u, Lck(lock, SessRequest(b_, {9}), &holders));
    EXPECT_TRUE(holders.empty());
    // One lock per folder, each naming only its own folder's paths; the
    // block files are taken out again.
    EXPECT_EQ(One(StandardPaths(4, 5)), HoldersFiles(a_));
    EXPECT_EQ(One(StandardPaths(6, 9)), HoldersFiles(b_));
    EXPECT_EQ(std::vector<std::wstring>{}, HeldAmong(b_, {L"VStore\\S0000000006\\block0000000002.ctf"}));
    EXPECT_EQ(std::vector<std::wstring>{L"VStore\\S0000000006\\disk0000000001.Nox"},
              HeldAmong(b_, {L"VStore\\S0000000006\\disk0000000001.Nox"}));
    EXPECT_EQ(std::vector<std::wstring>{}, HeldAmong(a_, {L"VStore\\S0000000003", L"Index\\S0000000001.idx"}));
    ASSERT_EQ(0u, lock->UnLckSess());
    EXPECT_TRUE(HoldersFiles(a_).empty());
    EXPECT_TRUE(HoldersFiles(b_).empty());
}

TEST_F(LockTest, KindTenKeepsTheBlockFilesLocked) {
    const std::vector<std::wstring> block = {L"VStore\\S0000000007\\block0000000002.ctf"};
    for (int32_t type : {kSessLockRestore10, kSessLockRestore5, kSessLockRestore8, kSessLockRestore9}) {
        SessLockPtr lock = NewSessLock(type);
        ASSERT_EQ(0u, Lck(lock, SessRequest(b_, {7}), nullptr)) << type;
        EXPECT_EQ(type == kSessLockRestore10 ? block : std::vector<std::wstring>{}, HeldAmong(b_, block)) << type;
    }
}

TEST_F(LockTest, BackupLocksWhatItsNewSessionDependsOn) {
    SessLockPtr lock = NewSessLock(kSessLockBackup);
    ASSERT_EQ(0u, Lck(lock, SessRequest(b_, {10}), nullptr));
    EXPECT_EQ(One(StandardPaths(4, 5)), HoldersFiles(a_));
    EXPECT_EQ(One(StandardPaths(6, 9)), HoldersFiles(b_));
    lock.reset();
    // A full backup and the first session depend on nothing.
    for (const SessionLockRequest& r : {SessRequest(b_, {10}, 0), SessRequest(b_, {1}, 1)}) {
        lock = NewSessLock(kSessLockBackup);
        ASSERT_EQ(0u, lock->LckSess(&r, nullptr));
        EXPECT_TRUE(HoldersFiles(a_).empty());
        EXPECT_TRUE(HoldersFiles(b_).empty());
    }
    // The wrapper locks as for an incremental backup.
    lock = NewSessLock(kSessLockBackup);
    const DWORD sessions[] = {6};
    ASSERT_EQ(0u, lock->LckSessWrap(b_.c_str(), L"wrapped", sessions, 1, nullptr));
    EXPECT_EQ(One(StandardPaths(4, 5)), HoldersFiles(a_));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, lock->LckSessWrap(nullptr, L"x", sessions, 1, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, lock->LckSessWrap(b_.c_str(), nullptr, sessions, 1, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, lock->LckSessWrap(b_.c_str(), L"x", nullptr, 1, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, lock->LckSess(nullptr, nullptr));
}

TEST_F(LockTest, BackupNamesTheFolderWhoseChainCannotBeRead) {
    // C lists no full session and its link to the previous folder cannot be read.
    const std::wstring c = drive_.Folder(L"C");
    const NET_CONN_INFO cur = Conn(c), former = Conn(b_);
    ASSERT_EQ(0u, QxUpdateBackupDevSig(&cur, &former, 0));
    AddSession(c, 10, L"Incremental");
    ASSERT_EQ(0u, plat::WriteFileAtomic(Join(c, L"BackupDev.sig"), std::string(100, 'x')));
    SessLockPtr lock = NewSessLock(kSessLockBackup);
    std::vector<SessionLockHolder> holders;
    const DWORD rc = Lck(lock, SessRequest(c, {11}), &holders);
    EXPECT_NE(0u, rc);
    ASSERT_EQ(1u, holders.size());
    EXPECT_EQ(0u, holders[0].ProcessId);
    EXPECT_EQ(1, holders[0].OP);
    EXPECT_EQ(rc, holders[0].ErrorCode);
    EXPECT_EQ(c, holders[0].File);
}

TEST_F(LockTest, MergeLocksExactlyTheNamedSessionsAlsoThoseSetAside) {
    // Session 3's index file is already in the purge folder.
    ASSERT_EQ(0u, plat::CreateDirectoryTree(Join(a_, L"ToPurge")));
    ASSERT_EQ(
        0u, plat::Fs().Rename(Join(a_, L"Index\\S0000000003.idx"), Join(a_, L"ToPurge\\S0000000003.idx_step1"), false));
    ASSERT_EQ(0u, plat::Fs().RemoveDirectory(Join(a_, L"Catalog\\S0000000003")));
    SessLockPtr merge = NewSessLock(kSessLockMerge);
    ASSERT_EQ(0u, Lck(merge, SessRequest(b_, {3, 5, 7}), nullptr));
    // The catalog folder of 3 does not exist and is left out.
    EXPECT_EQ(One(Sorted({L"ToPurge\\S0000000003.idx_step1", L"VStore\\S0000000003", L"Index\\S0000000005.idx",
                          L"VStore\\S0000000005", L"Catalog\\S0000000005"})),
              HoldersFiles(a_));
    EXPECT_EQ(One(StandardPaths(7, 7)), HoldersFiles(b_));
    // Exclusive: even a restore of another session that needs 5 must wait.
    SessLockPtr restore = NewSessLock(kSessLockRestore);
    std::vector<SessionLockHolder> holders;
    EXPECT_EQ(ERROR_LOCK_FAILED, Lck(restore, SessRequest(b_, {6}), &holders));
    ASSERT_FALSE(holders.empty());
    EXPECT_EQ(kSessLockMerge, holders[0].OP);
    EXPECT_EQ(::GetCurrentProcessId(), holders[0].ProcessId);
    // The refused restore holds nothing, not even the folder it did get.
    merge.reset();
    EXPECT_TRUE(HoldersFiles(a_).empty());
    EXPECT_TRUE(HoldersFiles(b_).empty());
}

TEST_F(LockTest, AConflictOnTheSecondFolderGivesBackTheFirst) {
    SessLockPtr merge = NewSessLock(kSessLockMerge);
    ASSERT_EQ(0u, Lck(merge, SessRequest(b_, {8}), nullptr));
    SessLockPtr restore = NewSessLock(kSessLockRestore);
    std::vector<SessionLockHolder> holders;
    ASSERT_EQ(ERROR_LOCK_FAILED, Lck(restore, SessRequest(b_, {9}), &holders));
    ASSERT_EQ(1u, holders.size());
    EXPECT_EQ(L"test job", holders[0].Desc);
    EXPECT_EQ(L"Index\\S0000000008.idx", holders[0].File);
    EXPECT_TRUE(HoldersFiles(a_).empty());  // folder A was locked, then given back
}

TEST_F(LockTest, OfflineCopyWalksBackToTheFullSessionOrTakesARun) {
    SessLockPtr lock = NewSessLock(kSessLockOffCopy);
    ASSERT_EQ(0u, Lck(lock, SessRequest(b_, {0, 7}), nullptr));
    EXPECT_EQ(One(StandardPaths(4, 5)), HoldersFiles(a_));
    EXPECT_EQ(One(StandardPaths(6, 7)), HoldersFiles(b_));
    lock.reset();

    lock = NewSessLock(kSessLockOffCopy);
    EXPECT_EQ(ERROR_NOT_FOUND, Lck(lock, SessRequest(b_, {3, 12, 14}), nullptr));
    EXPECT_TRUE(HoldersFiles(a_).empty());
    lock = NewSessLock(kSessLockOffCopy);
    ASSERT_EQ(0u, Lck(lock, SessRequest(b_, {3, 10, 11}), nullptr));
    EXPECT_EQ(One(StandardPaths(3, 3)), HoldersFiles(a_));
    lock.reset();

    // A session that only the purge folder knows is under merge.
    ASSERT_EQ(0u, plat::CreateDirectoryTree(Join(b_, L"ToPurge")));
    ASSERT_EQ(
        0u, plat::Fs().Rename(Join(b_, L"Index\\S0000000008.idx"), Join(b_, L"ToPurge\\S0000000008.idx_step2"), false));
    lock = NewSessLock(kSessLockOffCopy);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Lck(lock, SessRequest(b_, {8}), nullptr));
    // Nothing to lock at all.
    lock = NewSessLock(kSessLockOffCopy);
    EXPECT_EQ(0u, Lck(lock, SessRequest(b_, {}), nullptr));
}

TEST_F(LockTest, OfflineCopyTakesSingleFilesOutAndLocksFiles) {
    SessLockPtr lock = NewSessLock(kSessLockOffCopy);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, lock->ExcludeLckFile(b_.c_str(), L"VStore\\S0000000007"));
    ASSERT_EQ(0u, Lck(lock, SessRequest(b_, {6, 7}), nullptr));
    ASSERT_EQ(0u, lock->ExcludeLckFile((b_ + L"\\").c_str(), L"Index\\S0000000007.idx"));
    EXPECT_EQ(std::vector<std::wstring>{}, HeldAmong(b_, {L"Index\\S0000000007.idx"}));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, lock->ExcludeLckFile(a_.c_str(), L"Index\\S0000000005.idx"));
    // LckFile: exclusive, so a second one on the same file is refused.
    FileLockRequest f;
    f.Folder = b_;
    f.Description = L"catalog writer";
    f.Files = {L"VStore\\S0000000009\\block0000000002.ctf"};
    SessLockPtr catalog = NewSessLock(kSessLockCatalog);
    ASSERT_EQ(0u, catalog->LckFile(&f, nullptr));
    SessLockPtr other = NewSessLock(kSessLockOffCopy);
    std::vector<SessionLockHolder> holders;
    EXPECT_EQ(ERROR_LOCK_FAILED, other->LckFile(&f, &holders));
    ASSERT_EQ(1u, holders.size());
    EXPECT_EQ(L"catalog writer", holders[0].Desc);
    EXPECT_EQ(f.Files[0], holders[0].File);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, other->LckFile(nullptr, nullptr));
    // Kinds that lock no single files answer 0 and lock nothing.
    SessLockPtr restore = NewSessLock(kSessLockRestore);
    EXPECT_EQ(0u, restore->LckFile(&f, nullptr));
    EXPECT_EQ(0u, restore->ExcludeLckFile(b_.c_str(), L"x"));
}

TEST_F(LockTest, CatalogWithSessionZeroLocksEachListedSessionAlone) {
    SessLockPtr lock = NewSessLock(kSessLockCatalog);
    ASSERT_EQ(0u, Lck(lock, SessRequest(b_, {0, 5, 8}), nullptr));
    EXPECT_EQ(One(StandardPaths(5, 5)), HoldersFiles(a_));
    EXPECT_EQ(One(StandardPaths(8, 8)), HoldersFiles(b_));
    // Exclusive: a restore that needs 5 is refused.
    SessLockPtr restore = NewSessLock(kSessLockRestore);
    EXPECT_EQ(ERROR_LOCK_FAILED, Lck(restore, SessRequest(a_, {5}), nullptr));
    lock.reset();
    // Without 0: the configuration ranges, shared with restores.
    lock = NewSessLock(kSessLockCatalog);
    ASSERT_EQ(0u, Lck(lock, SessRequest(a_, {5}), nullptr));
    EXPECT_EQ(0u, Lck(restore, SessRequest(a_, {5}), nullptr));
}

TEST_F(LockTest, AHolderKilledGivesItsSessionsBackAtOnce) {
    nox_test::SignalPipe ready;
    const std::wstring b = b_;
    const pid_t child = nox_test::RunInChild([&] {
        IQxSessLck* lock = nullptr;
        if (CreateIQxSessLck(kSessLockRestore, &lock) || !lock) return 1;
        // Sessions 4 to 9: a restore of 9.
        const SessionLockRequest r = SessRequest(b, {9});
        if (lock->LckSess(&r, nullptr)) return 2;
        ready.Send();
        for (;;) ::pause();
    });
    ASSERT_TRUE(ready.Receive());
    SessLockPtr merge = NewSessLock(kSessLockMerge);
    std::vector<SessionLockHolder> holders;
    ASSERT_EQ(ERROR_LOCK_FAILED, Lck(merge, SessRequest(b_, {5}), &holders));
    ASSERT_EQ(1u, holders.size());
    EXPECT_EQ(static_cast<DWORD>(child), holders[0].ProcessId);
    EXPECT_EQ(kSessLockRestore, holders[0].OP);
    EXPECT_FALSE(holders[0].Computer.empty());
    EXPECT_FALSE(holders[0].User.empty());
    EXPECT_EQ(L"test job", holders[0].Desc);
    ::kill(child, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, nox_test::WaitChild(child));
    holders.clear();
    EXPECT_EQ(0u, Lck(merge, SessRequest(b_, {5}), &holders));
    EXPECT_TRUE(holders.empty());
}

TEST_F(LockTest, ArchiveLockOutlivesItsJobUntilReleased) {
    const std::wstring a = a_;
    const pid_t child = nox_test::RunInChild([&] {
        IQxSessLck* lock = nullptr;
        if (CreateIQxSessLck(kSessLockArchive, &lock) || !lock) return 1;
        SessionLockRequest r = SessRequest(a, {3}, 0);
        r.Description = L"Locking for Archive session TBD descrpiton";
        const DWORD rc = lock->LckSess(&r, nullptr);
        lock->UnLckSess();
        lock->Release();
        return rc ? 2 : 0;
    });
    ASSERT_EQ(0, nox_test::WaitChild(child));
    // The job is over; its session stays out of a merge's reach.
    SessLockPtr merge = NewSessLock(kSessLockMerge);
    std::vector<SessionLockHolder> holders;
    ASSERT_EQ(ERROR_LOCK_FAILED, Lck(merge, SessRequest(a_, {3}), &holders));
    ASSERT_EQ(1u, holders.size());
    EXPECT_EQ(kSessLockArchive, holders[0].OP);
    EXPECT_EQ(static_cast<DWORD>(child), holders[0].ProcessId);
    // A restore reads it meanwhile.
    SessLockPtr restore = NewSessLock(kSessLockRestore);
    EXPECT_EQ(0u, Lck(restore, SessRequest(a_, {3}), nullptr));
    restore.reset();

    // The release mode takes it over; UnLckSess ends it.
    SessLockPtr release = NewSessLock(kSessLockArchive);
    SessionLockRequest r = SessRequest(a_, {3}, kSessLockRelease);
    ASSERT_EQ(0u, release->LckSess(&r, nullptr));
    ASSERT_EQ(0u, release->UnLckSess());
    release.reset();
    EXPECT_EQ(0u, Lck(merge, SessRequest(a_, {3}), nullptr));
}

TEST_F(LockTest, ReleaseModeLeavesARunningJobsArchiveLockAlone) {
    nox_test::SignalPipe ready, finish;
    const std::wstring a = a_;
    const pid_t child = nox_test::RunInChild([&] {
        IQxSessLck* lock = nullptr;
        if (CreateIQxSessLck(kSessLockArchive, &lock) || !lock) return 1;
        const SessionLockRequest r = SessRequest(a, {2}, 0);
        if (lock->LckSess(&r, nullptr)) return 2;
        ready.Send();
        finish.Receive();
        return 0;
    });
    ASSERT_TRUE(ready.Receive());
    // A shared lock on the same session is no archive lock: never released.
    SessLockPtr restore = NewSessLock(kSessLockRestore);
    ASSERT_EQ(0u, Lck(restore, SessRequest(a_, {2}), nullptr));
    SessLockPtr release = NewSessLock(kSessLockArchive);
    SessionLockRequest r = SessRequest(a_, {2}, kSessLockRelease);
    EXPECT_EQ(ERROR_LOCK_VIOLATION, release->LckSess(&r, nullptr));
    release.reset();
    SessLockPtr merge = NewSessLock(kSessLockMerge);
    std::vector<SessionLockHolder> holders;
    EXPECT_EQ(ERROR_LOCK_FAILED, Lck(merge, SessRequest(a_, {2}), &holders));
    EXPECT_EQ(2u, holders.size());  // the running archive job and the restore
    EXPECT_TRUE(finish.Send());
    EXPECT_EQ(0, nox_test::WaitChild(child));
    restore.reset();
    // Its job has ended now: the release takes the kept lock.
    release = NewSessLock(kSessLockArchive);
    ASSERT_EQ(0u, release->LckSess(&r, nullptr));
    release.reset();
    EXPECT_EQ(0u, Lck(merge, SessRequest(a_, {2}), nullptr));
}

TEST_F(LockTest, MissingSessionsAndBadRequests) {
    SessLockPtr restore = NewSessLock(kSessLockRestore);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Lck(restore, SessRequest(b_, {0}), nullptr));
    SessLockPtr merge = NewSessLock(kSessLockMerge);
    EXPECT_NE(0u, Lck(merge, SessRequest(b_, {6, 42}), nullptr));
    EXPECT_TRUE(HoldersFiles(b_).empty());
    SessLockPtr archive = NewSessLock(kSessLockArchive);
    EXPECT_NE(0u, Lck(archive, SessRequest(b_, {42}, 0), nullptr));
    SessLockPtr empty = NewSessLock(kSessLockMerge);
    EXPECT_EQ(0u, Lck(empty, SessRequest(b_, {}), nullptr));
}
