/*
 * Checks the backup record cache through its exported functions: recording, hand-over, deletion,
 * the first-synchronisation marker and the rebuild of a full file from the history. Most tests
 * create the mark, add records and compare the file's entries as short strings. The fixture starts
 * each test from a reset installation folder, where the first request has to make the DataSync
 * folder. Fault injection covers deletes and writes that fail, and the last test runs writers
 * against a hand-over.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "BackupInfoCache.h"
#include "DataSync/BackupCacheManager.h"
#include "DataSync/tests/SyncTestSupport.h"
#include "FaultFs.h"
#include "RecoveryCore.h"

using namespace sync_test;

namespace {

const std::wstring kCache = L"data_sync_cache.xml";
const std::wstring kTrans = L"data_sync_cache_trans.xml";
const std::wstring kFull = L"data_sync_cache_full.xml";
const std::wstring kMark = L"backupJobFullSyncFinished.mark";
const std::wstring kFirstSync = L"firstSyncCalled";

class BackupSync : public ::testing::Test {
protected:
    void SetUp() override {
        InstallFolder();
        // With false the DataSync folder is not made, so the tests can see the code under test
        // create it.
        ResetInstallFolder(false);
    }
};

// The ID also gives the session GUID, "1" becoming "{1}"; the other values are the same in every
// record.
BackupInfoRecord Record(const std::wstring& id) {
    BackupInfoRecord r;
    r.Version = L"2.1";
    r.BackupName = L"job";
    r.BackupStatus.Status = L"Finished";
    r.TimeStamp.Date = L"2024-01-02";
    r.TimeStamp.Time = L"03:04:05";
    r.BackupDetail.ID = id;
    r.BackupDetail.SessGuid = L"{" + id + L"}";
    r.BackupDetail.BackupType = L"Full";
    return r;
}

// The records of a cache file: the backup's ID, or "purge:<number>".
std::vector<std::wstring> Ids(const std::wstring& path) {
    std::vector<BackupInfoCacheEntry> entries;
    EXPECT_EQ(ERROR_SUCCESS, ListBackupInfoCacheFile(path, &entries)) << plat::ToUtf8(path);
    std::vector<std::wstring> ids;
    for (const BackupInfoCacheEntry& e : entries)
        ids.push_back(e.Operation == L"PURGE" ? L"purge:" + e.Number : e.SubFolder + L"/" + e.BackupId);
    return ids;
}

void Add(const std::wstring& id, const wchar_t* subfolder = nullptr) {
    const BackupInfoRecord r = Record(id);
    ASSERT_EQ(ERROR_SUCCESS, __QxUpdateNewBackupRecord4Sync(&r, subfolder));
}

std::wstring HandOver() {
    // Starts with a text that is no valid answer, so a call that fails without clearing the path
    // is noticed.
    std::wstring path = L"stale";
    const DWORD rc = __QxGetCacheFile4Sync(path);
    // Holds for every hand-over made through this helper: a path comes back exactly when the
    // result is 0.
    EXPECT_EQ(rc == 0, !path.empty());
    return path;
}

void WriteHistory(const std::wstring& path, const std::wstring& id) {
    // Makes the missing parent folders first, so a test can name a file in a subfolder directly.
    std::filesystem::create_directories(std::filesystem::path(Host(path)).parent_path());
    const BackupInfoRecord r = Record(id);
    ASSERT_EQ(ERROR_SUCCESS, WriteBackupInfoXml(&r, path.c_str()));
}

}  // namespace

TEST_F(BackupSync, TheFirstRequestMakesTheDataSyncFolder) {
    // Must come before the request below, since that call makes the folder.
    EXPECT_FALSE(Exists(DataSyncFolder()));
    EXPECT_EQ(InstallFolder() + L"\\", __QxGetNoxSysFolder());
    EXPECT_TRUE(plat::IsDirectory(DataSyncFolder()));
    const QxBackupCacheManager::Paths p = QxBackupCacheManager::GetInstance()->GetPaths();
    EXPECT_EQ(InDataSync(kCache), p.cacheFile);
    EXPECT_EQ(InDataSync(kTrans), p.transFile);
    EXPECT_EQ(InDataSync(kFull), p.fullFile);
    EXPECT_EQ(InDataSync(kMark), p.markFile);
    EXPECT_EQ(InDataSync(kFirstSync), p.firstSyncMarker);
    EXPECT_EQ(HistoryFolder(), p.historyFolder);
}

// With a plain file where the folder belongs, no export can work. Each one reports that in its own
// form: 1, an emptied path, an empty string or false.
TEST_F(BackupSync, AFileNamedDataSyncMakesEveryExportFail) {
    Touch(DataSyncFolder(), "not a folder");
    std::wstring path = L"stale";
    EXPECT_EQ(1u, __QxGetCacheFile4Sync(path));
    EXPECT_EQ(L"", path);
    EXPECT_EQ(1u, __QxDeleteCacheFile4Sync());
    path = L"stale";
    EXPECT_EQ(1u, __QxReSyncFullData(path));
    EXPECT_EQ(L"", path);
    EXPECT_EQ(L"", __QxGetNoxSysFolder());
    const BackupInfoRecord r = Record(L"1");
    EXPECT_EQ(1u, __QxUpdateNewBackupRecord4Sync(&r, nullptr));
    EXPECT_EQ(1u, __QxUpdatePurgeBackupRecord4Sync(1, 1));
    EXPECT_FALSE(__QxIsFirstSyncCalled());
    EXPECT_EQ(1u, __QxMarkFirstSyncCalled());

    // The next request starts again.
    ASSERT_TRUE(plat::Fs().Delete(DataSyncFolder()) == ERROR_SUCCESS);
    EXPECT_EQ(InstallFolder() + L"\\", __QxGetNoxSysFolder());
    EXPECT_TRUE(plat::IsDirectory(DataSyncFolder()));
}

TEST_F(BackupSync, RecordsOnlyWhileTheMarkExists) {
    Add(L"1");
    EXPECT_FALSE(Exists(InDataSync(kCache)));
    std::wstring path = L"stale";
    // Without the mark there is no cache to take, which this export reports as 1 with an emptied
    // path.
    EXPECT_EQ(1u, __QxGetCacheFile4Sync(path));
    EXPECT_EQ(L"", path);

    Touch(InDataSync(kMark));
    Add(L"2", L"vm-9");
    // The negative number checks that the sign survives into the file and back.
    ASSERT_EQ(ERROR_SUCCESS, __QxUpdatePurgeBackupRecord4Sync(-5, 77));
    EXPECT_EQ((std::vector<std::wstring>{L"vm-9/2", L"purge:-5"}), Ids(InDataSync(kCache)));
    EXPECT_EQ(0, RunXmllint(InDataSync(kCache))) << ReadRaw(InDataSync(kCache));
    // A null record is refused with an error code, even while the mark exists.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, __QxUpdateNewBackupRecord4Sync(nullptr, nullptr));
}

// The merge of a cache into a transfer file that was not deleted leaves the
// cache empty: the next hand-over does not hand the same records again.
TEST_F(BackupSync, EachRecordIsHandedOverOnce) {
    Touch(InDataSync(kMark));
    Add(L"1");
    Add(L"2");
    ASSERT_EQ(InDataSync(kTrans), HandOver());
    EXPECT_EQ((std::vector<std::wstring>{L"/1", L"/2"}), Ids(InDataSync(kTrans)));
    EXPECT_TRUE(Ids(InDataSync(kCache)).empty()) << "a new empty cache takes the old one's place";

    Add(L"3");
    // The first transfer file was not deleted, so the new record is appended to it after the old
    // ones.
    ASSERT_EQ(InDataSync(kTrans), HandOver());
    EXPECT_EQ((std::vector<std::wstring>{L"/1", L"/2", L"/3"}), Ids(InDataSync(kTrans)));
    EXPECT_TRUE(Ids(InDataSync(kCache)).empty());

    // The cache is empty this time; merging it must leave the three records as they are.
    ASSERT_EQ(InDataSync(kTrans), HandOver());
    EXPECT_EQ((std::vector<std::wstring>{L"/1", L"/2", L"/3"}), Ids(InDataSync(kTrans)));
    EXPECT_EQ(0, RunXmllint(InDataSync(kTrans))) << ReadRaw(InDataSync(kTrans));

    EXPECT_EQ(0u, __QxDeleteCacheFile4Sync());
    EXPECT_FALSE(Exists(InDataSync(kTrans)));
    EXPECT_EQ(0u, __QxDeleteCacheFile4Sync());
    // An empty cache still hands over an (empty) transfer file.
    ASSERT_EQ(InDataSync(kTrans), HandOver());
    EXPECT_TRUE(Ids(InDataSync(kTrans)).empty());
}

TEST_F(BackupSync, AFailedDeleteIsReported) {
    Touch(InDataSync(kMark));
    Add(L"1");
    ASSERT_EQ(InDataSync(kTrans), HandOver());
    {
        nox_test::FaultFs fs;
        nox_test::ScopedFs installed(fs);
        // Matches the transfer file by its bare name; the export has to report the failed delete,
        // and the file must still be there afterwards.
        FailDeletes(fs, kTrans);
        EXPECT_EQ(1u, __QxDeleteCacheFile4Sync());
    }
    EXPECT_TRUE(Exists(InDataSync(kTrans)));
}

TEST_F(BackupSync, FirstSynchronisationMarker) {
    // The result is true until the marker is written and false from then on.
    EXPECT_TRUE(__QxIsFirstSyncCalled());
    EXPECT_EQ(0u, __QxMarkFirstSyncCalled());
    EXPECT_FALSE(__QxIsFirstSyncCalled());
    EXPECT_EQ(0u, __QxMarkFirstSyncCalled());
    // Each call appends its text to the marker, so two calls leave it there twice.
    EXPECT_EQ("FirstSyncIsCalledFirstSyncIsCalled", ReadRaw(InDataSync(kFirstSync)));

    // A marker that cannot be written is reported, not passed off as done.
    (void)plat::Fs().Delete(InDataSync(kFirstSync));  // it may be missing
    {
        nox_test::FaultFs fs;
        nox_test::ScopedFs installed(fs);
        fs.FailWrites(ERROR_DISK_FULL, kFirstSync);
        // The code of the failed write reaches the caller unchanged, not as a general 1.
        EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), __QxMarkFirstSyncCalled());
    }
}

TEST_F(BackupSync, FullSynchronisationTakesTheTopFolderFirst) {
    WriteHistory(InHistory(L"BackupInfo1.xml"), L"1");
    WriteHistory(InHistory(L"vm-a\\BackupInfo2.xml"), L"2");
    WriteHistory(InHistory(L"vm-b\\BackupInfo3.xml"), L"3");
    WriteHistory(InHistory(L"vm-b\\deeper\\BackupInfo4.xml"), L"4");  // only the first level is searched
    // This file and the next do not hold backup records and must be passed over in the same
    // folder.
    Touch(InHistory(L"vmInfo1.xml"), "<VMInfoXml/>");
    Touch(InHistory(L"ARchiveInfoDB.xml"), "<x/>");
    std::wstring path;
    ASSERT_EQ(0u, __QxReSyncFullData(path));
    EXPECT_EQ(InDataSync(kFull), path);
    // Records from the history folder itself have an empty subfolder and come first; those of each
    // subfolder follow.
    EXPECT_EQ((std::vector<std::wstring>{L"/1", L"vm-a/2", L"vm-b/3"}), Ids(path));
    EXPECT_EQ(0, RunXmllint(path)) << ReadRaw(path);

    // Rebuilt from scratch each time.
    (void)plat::Fs().Delete(InHistory(L"BackupInfo1.xml"));  // it may be missing
    ASSERT_EQ(0u, __QxReSyncFullData(path));
    EXPECT_EQ((std::vector<std::wstring>{L"vm-a/2", L"vm-b/3"}), Ids(path));
}

TEST_F(BackupSync, FullSynchronisationWithoutHistoryOrWithABadFile) {
    std::wstring path = L"stale";
    // Without a history folder the request succeeds with an empty path, while an existing but
    // empty one, checked next, gives a file without records.
    EXPECT_EQ(0u, __QxReSyncFullData(path));
    EXPECT_EQ(L"", path);

    std::filesystem::create_directories(Host(HistoryFolder()));
    ASSERT_EQ(0u, __QxReSyncFullData(path));
    EXPECT_TRUE(Ids(path).empty()) << "an empty history gives a file without records";

    WriteHistory(InHistory(L"BackupInfo1.xml"), L"1");
    // The good record in the top folder is copied before this torn file is met, so the full file
    // is already begun when the request fails.
    Touch(InHistory(L"vm-a\\BackupInfo2.xml"), "<BackupInfo");
    path = L"stale";
    EXPECT_EQ(1u, __QxReSyncFullData(path));
    EXPECT_EQ(L"", path);
    EXPECT_FALSE(Exists(InDataSync(kFull))) << "no incomplete file is left to be offered";
}

TEST_F(BackupSync, EightWritersAndAHandOverDeliverEveryRecordOnce) {
    // One request before the writers start makes the DataSync folder from a single thread.
    ASSERT_EQ(InstallFolder() + L"\\", __QxGetNoxSysFolder());
    Touch(InDataSync(kMark));
    constexpr int kWriters = 8, kEach = 12;
    std::vector<std::string> ids = RunWritersAgainstHandOver(
        kWriters, kEach,
        [](int w, int i) -> DWORD {
            const BackupInfoRecord r = Record(std::to_wstring(w) + L"." + std::to_wstring(i));
            return __QxUpdateNewBackupRecord4Sync(&r, nullptr);
        },
        [](std::vector<std::string>& out) -> int {
            std::wstring path;
            // A nonzero result counts as nothing to fetch and not as a failure, because this
            // export also answers 1 while no cache exists.
            if (__QxGetCacheFile4Sync(path)) return 0;
            std::vector<BackupInfoCacheEntry> entries;
            if (ListBackupInfoCacheFile(path, &entries)) return -1;
            // The IDs are collected before the delete below, which removes the only copy of these
            // records.
            for (const BackupInfoCacheEntry& e : entries) out.push_back(plat::ToUtf8(e.BackupId));
            if (__QxDeleteCacheFile4Sync()) return -1;
            // An empty transfer file (a hand-over of an empty cache) counts as nothing.
            return entries.empty() ? 0 : 1;
        });
    // Sorted because the writers' records arrive in no fixed order; each of the 96 IDs must appear
    // exactly once.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ExpectedIds(kWriters, kEach), ids);
}
