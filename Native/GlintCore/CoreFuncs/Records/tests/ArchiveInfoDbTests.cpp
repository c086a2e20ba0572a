// The archive information database and its exports: the archive decision,
// queueing, status changes, queries, the clearing of pending jobs, the
// registry volume list, and concurrent changes from several processes.
#include <gtest/gtest.h>

#include <set>

#include "ArchiveInfoDbXml.h"
#include "FaultFs.h"
#include "HistoryTestSupport.h"
#include "RecordDbTestSupport.h"
#include "Records/ArchiveInfoDb.h"
#include "Records/ArchiveJobExports.h"
#include "Registry.h"
#include "Sessions/QorSession.h"
#include "SessionKeeper.h"
#include "Module.h"
#include "TestSupport.h"

namespace {

using namespace records_test;

class ArchiveInfoDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        dest_test::ClearChainList();
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kQxArchiveDllKey);
        dest_ = drive_.Folder(L"Dest");
        ASSERT_EQ(0u, Link(dest_));
        SetSettings(1, 1);
        ZeroNetConnInfo(info_);
        SetNetConnField(info_.szDestPath, dest_);
        SetSessionKeeperPathForTests(L"");
    }
    void SetSettings(uint32_t perArchive, uint32_t enabled) {
        nox_test::WriteHostFile(install_.Root() + "/Configuration/ArchiveConfiguration.xml",
                                "<ArchiveConfiguration BackupsPerArchive=\"" + std::to_string(perArchive) +
                                    "\" ArchiveEnabled=\"" + std::to_string(enabled) + "\"/>");
    }
    std::wstring DbPath() const { return plat::JoinPath(dest_, kArchiveInfoDbFileName); }
    ARCHIVE_INFO_DB ReadDb(const std::wstring& folder) const {
        ARCHIVE_INFO_DB db;
        EXPECT_EQ(0u, ReadArchiveInfoDb(folder.c_str(), &db));
        return db;
    }
    ARCHIVE_INFO_DB ReadDb() const { return ReadDb(dest_); }
    void WriteDb(const ARCHIVE_INFO_DB& db) const { ASSERT_EQ(0u, WriteArchiveInfoDb(dest_.c_str(), &db)); }
    // A database with one job list holding the given records.
    void WriteRecords(std::vector<ARCHIVE_JOB_REC> records, uint32_t counter = 0, uint32_t last = 0) const {
        ARCHIVE_INFO_DB db;
        db.JobLists.push_back(std::move(records));
        db.BackupCounter = counter;
        db.LastCountedSession = last;
        WriteDb(db);
    }
    static ARCHIVE_JOB_REC Rec(uint32_t session, uint32_t status, const std::wstring& path = L"") {
        ARCHIVE_JOB_REC r;
        r.Id = std::to_wstring(session);
        r.Status = status;
        r.Path = path;
        r.ArchiveDataSize = L"100";
        r.CopyDataSize = L"0";
        return r;
    }
    DWORD SetStatus(uint32_t session, uint32_t status, int64_t archived = 0, int64_t copied = 0) {
        _QXARCHIVEQXNODE node{.ulSessNum = session};
        wchar_t path[] = L"\\\\nas\\archive", user[] = L"archiver";
        _QXARCHIVEDISKDESTINFO disk{.pwszDestpath = path, .pwszUserName = user};
        _QXARCHIVEJOBSCRIPT script{.ulShrMemID = 77,
                                   .pQxNodeList = &node,
                                   .pDiskDest = &disk,
                                   .dwDestType = kArchiveDestDisk,
                                   .dwCompressionLevel = 3,
                                   .dwEncryptionEnabled = 1};
        return QxSetArchiveJobScheduleStatusHelper(&info_, status, &script, archived, copied);
    }
    std::vector<uint32_t> Statuses() const {
        std::vector<uint32_t> out;
        const ARCHIVE_INFO_DB db = ReadDb();
        for (const ARCHIVE_JOB_REC& r : db.JobLists.at(0)) out.push_back(r.Status);
        return out;
    }
    static void SetVolumeList(const std::string& utf16le, DWORD type = REG_MULTI_SZ) {
        plat::RegKey key;
        ASSERT_EQ(0, key.Create(HKEY_LOCAL_MACHINE, kQxArchiveDllKey));
        ASSERT_EQ(0, plat::RegSetBinary(key.get(), kVolumeListForFull, utf16le.data(), utf16le.size(), type));
    }
    static std::string MultiSz(const std::vector<std::wstring>& entries) {
        std::string bytes;
        for (const std::wstring& e : entries) bytes += plat::ToUtf16LeBytes(e) + std::string(2, '\0');
        return bytes + std::string(2, '\0');
    }
    static std::vector<std::wstring> VolumeList(DWORD* rc = nullptr) {
        std::vector<std::wstring> v;
        const DWORD r = ReadVolumeListForFull(v);
        if (rc) *rc = r;
        return v;
    }

    history_test::InstallFolder install_;
    TestDrive drive_;
    std::wstring dest_;
    NET_CONN_INFO info_;
};

TEST_F(ArchiveInfoDbTest, EveryThirdSessionIsSubmittedAndEachIsCountedOnce) {
    SetSettings(3, 1);
    WriteRecords({});
    const std::pair<uint32_t, DWORD> steps[] = {{1, 0}, {2, 0}, {3, 1}, {2, 0}, {4, 0}, {5, 0}, {6, 1}};
    for (const auto& [session, answer] : steps) {
        SetLastError(5);
        EXPECT_EQ(answer, CanISubmitArchiveForThisSession(&dest_, session)) << session;
        EXPECT_EQ(0u, GetLastError());
    }
    EXPECT_EQ(0u, ReadDb().BackupCounter);
    EXPECT_EQ(6u, ReadDb().LastCountedSession);
    ExpectWellFormed(DbPath());

    // A session already queued with a status is submitted without counting.
    WriteRecords({Rec(7, 2)}, 1, 6);
    EXPECT_EQ(1u, CanISubmitArchiveForThisSession(&dest_, 7));
    EXPECT_EQ(1u, ReadDb().BackupCounter);
}

TEST_F(ArchiveInfoDbTest, OneSubmitsEverySessionZeroNeverAndOffNothing) {
    SetSettings(1, 1);
    for (uint32_t s = 1; s <= 3; ++s) EXPECT_EQ(1u, CanISubmitArchiveForThisSession(&dest_, s));
    SetSettings(0, 1);
    WriteRecords({});
    for (uint32_t s = 1; s <= 5; ++s) EXPECT_EQ(0u, CanISubmitArchiveForThisSession(&dest_, s));
    SetSettings(1, 0);
    EXPECT_EQ(0u, CanISubmitArchiveForThisSession(&dest_, 9));
    EXPECT_EQ(0u, GetLastError());
}

// A decision that cannot be recorded is "not now" with the reason as the last
// error: never an error code that a caller could take for "submit".
TEST_F(ArchiveInfoDbTest, FailedWriteOfTheDecisionAnswersNoWithTheError) {
    SetSettings(2, 1);
    WriteRecords({}, 1, 4);
    const std::string before = FileBytes(DbPath());
    nox_test::FaultFs faults;
    nox_test::ScopedFs scoped(faults);
    faults.FailFrom(1, ERROR_INVALID_FUNCTION, L"ARchiveInfoDB");
    EXPECT_EQ(0u, CanISubmitArchiveForThisSession(&dest_, 5));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError());
    faults.ClearFaults();
    EXPECT_EQ(before, FileBytes(DbPath()));
    EXPECT_EQ(1u, CanISubmitArchiveForThisSession(&dest_, 5));
}

TEST_F(ArchiveInfoDbTest, QueueingTwiceGivesTwoRecordsAndStatusChangesTheNewest) {
    MakeSession(dest_, {5});
    const std::wstring session = SessionFolder(dest_, 5);
    ASSERT_EQ(0u, plat::CreateDirectoryTree(history_test::W(install_.History())));
    CModuleLog log(L"CoreFuncs", nullptr, TRUE);
    QxArchiveInfoDB archive(&log);
    ASSERT_EQ(0u, archive.QueueBackupJobForArchive(dest_, session, 1));
    ASSERT_EQ(0u, archive.QueueBackupJobForArchive(dest_, session, 2));
    ExpectWellFormed(DbPath());
    const ARCHIVE_JOB_REC first = ReadDb().JobLists.at(0).at(0);
    EXPECT_EQ(L"5", first.Id);
    EXPECT_EQ(session, first.Path);
    EXPECT_EQ(3u, first.Tag);
    EXPECT_EQ(1u, first.Status);
    EXPECT_EQ(0u, first.Year);
    EXPECT_EQ(L"0", first.ArchiveDataSize);
    EXPECT_EQ(1u, first.ScheduleCount);

    ASSERT_EQ(0u, SetStatus(5, 2, 100, 0));
    ASSERT_EQ(0u, SetStatus(5, 3, 50, -1));
    const ARCHIVE_INFO_DB after = ReadDb();
    EXPECT_EQ(1u, after.JobLists[0][0].Status);
    const ARCHIVE_JOB_REC& newest = after.JobLists[0][1];
    EXPECT_EQ(3u, newest.Status);
    EXPECT_EQ(L"150", newest.ArchiveDataSize);
    EXPECT_EQ(L"0", newest.CopyDataSize);
    EXPECT_EQ(L"\\\\nas\\archive", newest.DestPath);
    EXPECT_EQ(L"archiver", newest.DestUser);
    EXPECT_EQ(77u, newest.ArchiveJobID);
    EXPECT_EQ(kArchiveDestDisk, newest.DestType);
    EXPECT_NE(0u, newest.Year);
    // The local copy follows the last status change.
    EXPECT_EQ(after, ReadDb(history_test::W(install_.History())));
}

TEST_F(ArchiveInfoDbTest, ClearedAndCompletedRecordsChangeOnlyAsAllowed) {
    ASSERT_EQ(0u, plat::CreateDirectoryTree(history_test::W(install_.History())));
    WriteRecords({Rec(1, 8), Rec(2, 4), Rec(3, 8)});
    const std::string before = FileBytes(DbPath());
    EXPECT_EQ(0u, SetStatus(2, 7));  // completed: nothing is written
    EXPECT_EQ(before, FileBytes(DbPath()));
    EXPECT_EQ(0u, SetStatus(1, 7));  // cleared stays cleared...
    EXPECT_EQ(0u, SetStatus(3, 4));  // ...unless completed
    EXPECT_EQ((std::vector<uint32_t>{8, 4, 4}), Statuses());
    EXPECT_EQ(3u, GetLastSuccessfullBackupSession(&dest_));
}

TEST_F(ArchiveInfoDbTest, QueriesByStatusAndTheirFallBackToTheLocalCopy) {
    WriteRecords({Rec(1, 4), Rec(2, 1), Rec(3, 4), Rec(4, 6), Rec(5, 8)});
    std::vector<ARCHIVE_JOB_REC> out;
    ASSERT_EQ(0u, QxGetArchiveJobByScheduleStatusHelper(&info_, 5, out, 0));
    EXPECT_EQ(5u, out.size());
    EXPECT_EQ(L"1", out.front().Id);
    out.clear();
    ASSERT_EQ(0u, QxGetArchiveJobByScheduleStatusHelper(&info_, 4, out, 0));
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(L"3", out[0].Id);  // completed: newest first
    out.clear();
    ASSERT_EQ(0u, QxGetNextScheduleArchiveJobInfoHelper(&info_, out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(L"2", out[0].Id);  // the oldest pending record
    out.clear();
    ASSERT_EQ(0u, QxGetLastArchiveJobStatusHelper(&info_, out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(L"5", out[0].Id);  // the newest record with a last status

    // Without a database: no status is set and nothing is created; queries
    // read the installation's copy, or answer 2 without one.
    const std::wstring other = drive_.Folder(L"Other");
    SetNetConnField(info_.szDestPath, other);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), SetStatus(1, 2));
    EXPECT_FALSE(plat::PathExists(plat::JoinPath(other, kArchiveInfoDbFileName)));
    out.clear();
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), QxGetArchiveJobByScheduleStatusHelper(&info_, 5, out, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), QxGetLastArchiveJobStatusHelper(&info_, out));
    EXPECT_NE(0u, QxGetNextScheduleArchiveJobInfoHelper(&info_, out));
    const std::wstring history = history_test::W(install_.History());
    ASSERT_EQ(0u, plat::CreateDirectoryTree(history));
    ARCHIVE_INFO_DB local;
    local.JobLists.push_back({Rec(9, 7)});
    ASSERT_EQ(0u, WriteArchiveInfoDb(history.c_str(), &local));
    ASSERT_EQ(0u, QxGetLastArchiveJobStatusHelper(&info_, out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(L"9", out[0].Id);
    EXPECT_NE(0u, QxGetNextScheduleArchiveJobInfoHelper(&info_, out));  // the destination's alone
}

TEST_F(ArchiveInfoDbTest, ClearingMovesPendingRecordsToClearedAndFillsTheVolumeList) {
    SetVolumeList(MultiSz({L"\\\\?\\Volume{old}\\"}));
    ARCHIVE_JOB_REC timed = Rec(2, 7, SessionFolder(dest_, 2));
    timed.Year = 2020;
    timed.Month = 5;
    timed.Day = 6;
    WriteRecords({Rec(1, 1, SessionFolder(dest_, 1)), timed, Rec(3, 4), Rec(4, 9, L"bad path")}, 2, 4);
    SetSessionKeeperPathForTests(L"/nonexistent/libSessionKeeper.so");  // lock release fails; clearing goes on
    ASSERT_EQ(0u, QxClearPendingArchiveJobsHelper(&info_));
    const ARCHIVE_INFO_DB db = ReadDb();
    EXPECT_EQ((std::vector<uint32_t>{8, 8, 4, 8}), Statuses());
    EXPECT_EQ(0u, db.BackupCounter);
    EXPECT_NE(0u, db.JobLists[0][0].Year);  // no time: the current one
    EXPECT_EQ(2020u, db.JobLists[0][1].Year);
    EXPECT_EQ(6u, db.JobLists[0][1].Day);
    ExpectWellFormed(DbPath());
    std::vector<std::wstring> fixed;
    ListFixedVolumes(fixed);
    fixed.push_back(L"\\\\?\\Volume{old}\\");
    EXPECT_EQ(fixed, VolumeList());

    // Nothing pending: rewritten with counter 0, the volume list left alone.
    SetVolumeList(MultiSz({L"keep"}));
    WriteRecords({Rec(3, 4)}, 2, 4);
    ASSERT_EQ(0u, QxClearPendingArchiveJobsHelper(&info_));
    EXPECT_EQ(0u, ReadDb().BackupCounter);
    EXPECT_EQ(std::vector<std::wstring>{L"keep"}, VolumeList());
    // No database: the reader's error, nothing written.
    SetNetConnField(info_.szDestPath, drive_.Folder(L"None"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), QxClearPendingArchiveJobsHelper(&info_));
}

// A power cut at any step of the clearing leaves the old or the new database.
TEST_F(ArchiveInfoDbTest, CrashAtEveryStepOfTheClearingLeavesOldOrNewFile) {
    SetSessionKeeperPathForTests(L"/nonexistent/libSessionKeeper.so");
    for (uint64_t step = 1;; ++step) {
        SCOPED_TRACE(step);
        WriteRecords({Rec(1, 1), Rec(2, 4)}, 2, 2);
        nox_test::FaultFs faults;
        faults.SyncEverything();
        bool crashed = false;
        {
            nox_test::ScopedFs scoped(faults);
            faults.CrashAfter(step);
            QxClearPendingArchiveJobsHelper(&info_);
            crashed = faults.PowerIsCut();
            faults.Recover();
        }
        const std::vector<uint32_t> statuses = Statuses();
        EXPECT_TRUE(statuses == (std::vector<uint32_t>{1, 4}) || statuses == (std::vector<uint32_t>{8, 4}));
        if (!crashed) {
            EXPECT_EQ((std::vector<uint32_t>{8, 4}), statuses);
            break;
        }
        ASSERT_LT(step, 100u);
    }
}

TEST_F(ArchiveInfoDbTest, VolumeListMergeAndItsChecks) {
    SetVolumeList(MultiSz({L"A", L"B"}));
    ASSERT_EQ(0u, MergeVolumeListForFull({L"B", L"C"}));
    EXPECT_EQ((std::vector<std::wstring>{L"B", L"C", L"A"}), VolumeList());
    ASSERT_EQ(0u, MergeVolumeListForFull({}));
    EXPECT_EQ((std::vector<std::wstring>{L"B", L"C", L"A"}), VolumeList());

    const std::string a = plat::ToUtf16LeBytes(L"A");
    struct Case {
        std::string bytes;
        DWORD type;
    };
    const Case bad[] = {{MultiSz({L"A"}), REG_SZ},
                        {a + std::string(2, '\0'), REG_MULTI_SZ},
                        {a, REG_MULTI_SZ},
                        {MultiSz({L"A"}) + "x", REG_MULTI_SZ}};
    for (const Case& c : bad) {
        SetVolumeList(c.bytes, c.type);
        DWORD rc = 0;
        EXPECT_TRUE(VolumeList(&rc).empty());
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), rc);
        ASSERT_EQ(0u, MergeVolumeListForFull({L"N"}));
        EXPECT_EQ(std::vector<std::wstring>{L"N"}, VolumeList());
    }
    SetVolumeList(std::string(2, '\0'));  // one NUL: an empty list
    EXPECT_TRUE(VolumeList().empty());
}

TEST_F(ArchiveInfoDbTest, QueueingABackupDeletesTheVolumeListOnlyWhenItSucceeded) {
    SetVolumeList(MultiSz({L"V1"}));
    // The session does not exist: the lookup's code, nothing queued, the list
    // stays for the next full backup.
    std::wstring root, sessionPath;
    const DWORD missing = QxGetSessPathByNo(dest_, 3, root, sessionPath, FALSE);
    ASSERT_NE(0u, missing);
    EXPECT_EQ(missing, QxUpdateArchiveInfoDbForBackup(&dest_, 3, 0));
    MakeSession(dest_, {3});
    ASSERT_TRUE(::DeleteFileW(plat::JoinPath(SessionFolder(dest_, 3), L"BackupInfo.XML")));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), QxUpdateArchiveInfoDbForBackup(&dest_, 3, 0));
    EXPECT_EQ(std::vector<std::wstring>{L"V1"}, VolumeList());
    EXPECT_FALSE(plat::PathExists(DbPath()));

    MakeSession(dest_, {3});
    EXPECT_EQ(0u, QxUpdateArchiveInfoDbForBackup(&dest_, 3, 0));
    DWORD rc = 0;
    VolumeList(&rc);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), rc);
    EXPECT_EQ(1u, ReadDb().JobLists.at(0).size());
    // Queueing again without a volume list: the queueing's result.
    EXPECT_EQ(0u, QxUpdateArchiveInfoDbForBackup(&dest_, 3, 1));
    EXPECT_EQ(2u, ReadDb().JobLists.at(0).size());
}

TEST_F(ArchiveInfoDbTest, SessionLockReleaseNeedsSessionKeeperAndItsFactory) {
    SetSessionKeeperPathForTests(L"/nonexistent/libSessionKeeper.so");
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), DoReleaseSessionLock(dest_, 1));
    // A library without the factory releases nothing: that is no success.
    SetSessionKeeperPathForTests(plat::FromUtf8(nox_test::ProgramFolder() + "/libRecoveryCore.so"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), DoReleaseSessionLock(dest_, 1));
    // The installed one: a session that is not there cannot be released.
    SetSessionKeeperPathForTests(L"");
    EXPECT_NE(0u, DoReleaseSessionLock(dest_, 1));
}

namespace {

// The session lock manager as the engine loads it, from the program's folder.
class Keeper {
public:
    Keeper() {
        EXPECT_EQ(0u, lib_.Load(plat::FromUtf8(nox_test::ProgramFolder() + "/libSessionKeeper.so")));
        create_ = reinterpret_cast<PFN_CreateIQxSessLck>(lib_.GetProc("CreateIQxSessLck"));
        EXPECT_NE(nullptr, create_);
    }
    // Locks session n of dest with a lock of type (archive: kept after the
    // object goes). The lock's result.
    DWORD Lock(int32_t type, const std::wstring& dest, DWORD n) {
        IQxSessLck* lock = nullptr;
        if (!create_ || create_(type, &lock) || !lock) return ERROR_GEN_FAILURE;
        SessionLockRequest r;
        r.Destination = dest;
        r.Description = L"archive test";
        r.SessionNumbers = {n};
        const DWORD rc = lock->LckSess(&r, nullptr);
        lock->Release();
        return rc;
    }

private:
    plat::Library lib_;
    PFN_CreateIQxSessLck create_ = nullptr;
};

}  // namespace

TEST_F(ArchiveInfoDbTest, ReleasingASessionEndsItsArchiveLock) {
    MakeSession(dest_, {1});
    MakeSession(dest_, {2});
    // An archive job of another process queued sessions 1 and 2 and ended.
    const std::wstring dest = dest_;
    const pid_t job = nox_test::RunInChild([&] {
        Keeper keeper;
        return keeper.Lock(kSessLockArchive, dest, 1) || keeper.Lock(kSessLockArchive, dest, 2) ? 1 : 0;
    });
    ASSERT_EQ(0, nox_test::WaitChild(job));
    Keeper keeper;
    EXPECT_EQ(static_cast<DWORD>(ERROR_LOCK_FAILED), keeper.Lock(kSessLockMerge, dest_, 1));
    ASSERT_EQ(0u, DoReleaseSessionLock(dest_, 1));
    EXPECT_EQ(0u, keeper.Lock(kSessLockMerge, dest_, 1));
    // Clearing the pending jobs releases every cleared session's lock.
    EXPECT_EQ(static_cast<DWORD>(ERROR_LOCK_FAILED), keeper.Lock(kSessLockMerge, dest_, 2));
    WriteRecords({Rec(2, 1, SessionFolder(dest_, 2))}, 1, 2);
    ASSERT_EQ(0u, QxClearPendingArchiveJobsHelper(&info_));
    EXPECT_EQ(std::vector<uint32_t>{8}, Statuses());
    EXPECT_EQ(0u, keeper.Lock(kSessLockMerge, dest_, 2));
}

// Two processes queue sessions of one destination at once while a third
// reads the database: every record arrives and every read finds a whole file.
TEST_F(ArchiveInfoDbTest, ConcurrentQueueingLosesNoRecord) {
    const int kPerWriter = SessionsPerWriter();
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < kPerWriter; ++i) MakeSession(dest_, {WriterSession(w, i)});
    WriteRecords({});
    const std::wstring dest = dest_;
    RunWritersBesideReader(
        kPerWriter,
        [dest](uint32_t session) {
            CModuleLog log(L"CoreFuncs", nullptr, TRUE);
            QxArchiveInfoDB archive(&log);
            return archive.QueueBackupJobForArchive(dest, SessionFolder(dest, session), 1) == 0;
        },
        [dest]() {
            ARCHIVE_INFO_DB db;
            return ReadArchiveInfoDb(dest.c_str(), &db) == 0;
        });
    std::set<std::wstring> ids;
    const ARCHIVE_INFO_DB db = ReadDb();
    for (const ARCHIVE_JOB_REC& r : db.JobLists.at(0)) ids.insert(r.Id);
    EXPECT_EQ(static_cast<size_t>(2 * kPerWriter), ids.size());
    EXPECT_EQ(static_cast<size_t>(2 * kPerWriter), ReadDb().JobLists.at(0).size());
    ExpectWellFormed(DbPath());
}

}  // namespace
