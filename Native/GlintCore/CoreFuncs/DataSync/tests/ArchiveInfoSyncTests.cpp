/*
 * Checks the archive job cache through real files in a test installation folder: what a record
 * looks like, when it is recorded, and how it is handed over and deleted. A typical test creates
 * the mark, inserts records, asks for the transfer file and compares the Ids read back from the
 * XML. Failed deletes and power cuts come from a fault-injecting file system installed for part of
 * a test. The fixture resets the folder before each test, so no test relies on files left by
 * another.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ArchiveInfoDbXml.h"
#include "DataSync/ArchiveInfoSync.h"
#include "DataSync/tests/SyncTestSupport.h"
#include "FaultFs.h"

using namespace sync_test;

namespace {

const std::wstring kCache = L"data_sync_archive.xml";
const std::wstring kTrans = L"data_sync_archive_trans.xml";
const std::wstring kMark = L"archiveJobFullSyncFinished.mark";

class ArchiveSync : public ::testing::Test {
protected:
    void SetUp() override {
        InstallFolder();
        ResetInstallFolder();
        sync_ = QxArchiveInfoSync::GetInstance();
        // A fatal failure in SetUp() keeps the test body from running, so the tests may use sync_
        // without a check.
        ASSERT_NE(nullptr, sync_);
    }
    QxArchiveInfoSync* sync_ = nullptr;
};

// Some values are picked for what they show in the file: DestPath holds characters that XML must
// escape, and IsEncrypted is 5 so that the expected "1" proves it is written as a flag.
ARCHIVE_JOB_REC Record(const std::wstring& id) {
    ARCHIVE_JOB_REC r;
    r.Hour = 1;
    r.Minute = 2;
    r.Second = 3;
    r.Day = 4;
    r.Month = 5;
    r.Year = 2024;
    r.Tag = 3;
    r.JobMethod = 2;
    r.Status = 1;
    r.Path = L"D:\\Dest\\VStore\\S0000000007";
    r.Id = id;
    r.ArchiveDataSize = L"0";
    r.CopyDataSize = L"0";
    r.CompressionFlag = 9;
    r.IsEncrypted = 5;
    r.ScheduleCount = 3;
    r.ArchiveJobID = 0xFFFFFFFFu;  // "%d" of the ADD record shows it as -1
    r.DestType = 4;
    r.DestPath = L"\\\\nas\\archive <&>";
    r.DestUser = L"user";
    return r;
}

// Keeps the order of the file, so the comparisons check the order of the records as well as their
// presence.
std::vector<std::wstring> Ids(const std::wstring& file) {
    std::vector<std::wstring> ids;
    for (const XmlParserNode& c : ReadXml(file, L"ArchiveJobList").Children) ids.push_back(AttrOf(c, L"Id"));
    return ids;
}

// A failed ASSERT leaves only this helper: the test is marked as failed but its next lines still
// run.
void Insert(const std::wstring& id) {
    ASSERT_EQ(ERROR_SUCCESS, QxArchiveInfoSync::GetInstance()->CacheSyncData4Insert(Record(id)));
}

}  // namespace

TEST_F(ArchiveSync, PathsLieInTheDataSyncFolder) {
    EXPECT_EQ(InDataSync(kCache), sync_->CacheFilePath());
    EXPECT_EQ(InDataSync(kTrans), sync_->TransFilePath());
    EXPECT_EQ(InDataSync(kMark), sync_->MarkFilePath());
}

TEST_F(ArchiveSync, RecordsOnlyWhileTheMarkExists) {
    // A record that is not wanted is no error: both calls succeed, and the check below shows that
    // no cache was made.
    EXPECT_EQ(ERROR_SUCCESS, sync_->CacheSyncData4Insert(Record(L"1")));
    EXPECT_EQ(ERROR_SUCCESS, sync_->CacheSyncData4Update(1, 2, L"d", 4, 4, L"1", L"1", 2024, 1, 1, 0, 0, 0));
    EXPECT_FALSE(Exists(InDataSync(kCache)));
    // With neither a cache nor a transfer file the answer is empty, not "ERROR".
    EXPECT_EQ(L"", QxGetArchiveCacheFileName4Trans());

    Touch(InDataSync(kMark));
    Insert(L"7");
    const XmlParserNode root = ReadXml(InDataSync(kCache), L"ArchiveJobList");
    ASSERT_EQ(1u, root.Children.size());
    const XmlParserNode& add = root.Children[0];
    EXPECT_EQ(L"ArchiveJob", add.Name);
    // All data of a record is held in attributes; the element has neither text nor children.
    EXPECT_EQ(L"", add.Value);
    EXPECT_TRUE(add.Children.empty());
    const std::vector<std::pair<std::wstring, std::wstring>> expected = {
        {L"Operation", L"ADD"},
        {L"Id", L"7"},
        {L"ArchiveJobID", L"-1"},
        {L"Path", L"D:\\Dest\\VStore\\S0000000007"},
        {L"DestPath", L"\\\\nas\\archive <&>"},
        {L"DestType", L"4"},
        {L"Status", L"1"},
        {L"JobMethod", L"2"},
        {L"Year", L"2024"},
        {L"Month", L"5"},
        {L"Day", L"4"},
        {L"Hour", L"1"},
        {L"Minute", L"2"},
        {L"Second", L"3"},
        {L"ArchiveDataSize", L"0"},
        {L"CopyDataSize", L"0"},
        {L"ScheduleCount", L"3"},
        {L"IsEncrypted", L"1"},
        {L"CompressionFlag", L"9"},
    };
    // Compares whole lists, so a changed order or an extra attribute fails too. DestUser is set in
    // the record but is not among the attributes.
    EXPECT_EQ(expected, add.Attributes);
    // Has a second XML reader judge the file, and prints the raw text when it objects.
    EXPECT_EQ(0, RunXmllint(InDataSync(kCache))) << ReadRaw(InDataSync(kCache));
}

TEST_F(ArchiveSync, AStatusChangeGivesAnUpdateRecord) {
    Touch(InDataSync(kMark));
    // The date and time arguments all differ, so two of them swapped on the way into the file
    // would show.
    ASSERT_EQ(ERROR_SUCCESS,
              sync_->CacheSyncData4Update(12, 0xFFFFFFFFu, L"bucket", 7, 4, L"100", L"50", 2023, 12, 31, 23, 59, 58));
    const XmlParserNode root = ReadXml(InDataSync(kCache), L"ArchiveJobList");
    ASSERT_EQ(1u, root.Children.size());
    // An update has no source for some attributes, which get fixed texts: "UPDATE_IGNORE" for the
    // path and "0" for the job method, schedule count and flags. ArchiveJobID is unsigned here,
    // 4294967295, where the ADD record shows the same value as -1.
    const std::vector<std::pair<std::wstring, std::wstring>> expected = {
        {L"Operation", L"UPDATE"},   {L"Id", L"12"},           {L"ArchiveJobID", L"4294967295"},
        {L"Path", L"UPDATE_IGNORE"}, {L"DestPath", L"bucket"}, {L"DestType", L"7"},
        {L"Status", L"4"},           {L"JobMethod", L"0"},     {L"Year", L"2023"},
        {L"Month", L"12"},           {L"Day", L"31"},          {L"Hour", L"23"},
        {L"Minute", L"59"},          {L"Second", L"58"},       {L"ArchiveDataSize", L"100"},
        {L"CopyDataSize", L"50"},    {L"ScheduleCount", L"0"}, {L"IsEncrypted", L"0"},
        {L"CompressionFlag", L"0"},
    };
    EXPECT_EQ(expected, root.Children[0].Attributes);
}

TEST_F(ArchiveSync, HandOverMergesTheCacheIntoAnOldTransferFile) {
    Touch(InDataSync(kMark));
    Insert(L"1");
    Insert(L"2");
    ASSERT_EQ(InDataSync(kTrans), QxGetArchiveCacheFileName4Trans());
    EXPECT_FALSE(Exists(InDataSync(kCache))) << "the cache became the transfer file";
    // Goes into a new cache beside the transfer file that is still waiting.
    Insert(L"3");

    // The transfer file was not deleted: it is offered again, with the new record after the old ones.
    ASSERT_EQ(InDataSync(kTrans), QxGetArchiveCacheFileName4Trans());
    EXPECT_EQ((std::vector<std::wstring>{L"1", L"2", L"3"}), Ids(InDataSync(kTrans)));
    EXPECT_FALSE(Exists(InDataSync(kCache)));
    EXPECT_EQ(0, RunXmllint(InDataSync(kTrans))) << ReadRaw(InDataSync(kTrans));

    // Only a transfer file: offered as it is.
    const std::string before = ReadRaw(InDataSync(kTrans));
    ASSERT_EQ(InDataSync(kTrans), QxGetArchiveCacheFileName4Trans());
    EXPECT_EQ(before, ReadRaw(InDataSync(kTrans)));

    EXPECT_EQ(0u, QxDeleteArchiveCacheFileTrans());
    EXPECT_FALSE(Exists(InDataSync(kTrans)));
    EXPECT_EQ(0u, QxDeleteArchiveCacheFileTrans()) << "nothing to delete is no failure";
    // With the transfer file deleted and no new cache there is nothing left to offer.
    EXPECT_EQ(L"", QxGetArchiveCacheFileName4Trans());
}

// The mark decides only whether records are added. A transfer file that is already there is
// offered without it, and the insert below succeeds but adds nothing to that file.
TEST_F(ArchiveSync, WithoutTheMarkAnOldTransferFileIsStillOffered) {
    Touch(InDataSync(kTrans), "<?xml version=\"1.0\"?><ArchiveJobList><ArchiveJob Id=\"9\"/></ArchiveJobList>");
    EXPECT_EQ(InDataSync(kTrans), QxGetArchiveCacheFileName4Trans());
    EXPECT_EQ(ERROR_SUCCESS, sync_->CacheSyncData4Insert(Record(L"1")));
    EXPECT_EQ((std::vector<std::wstring>{L"9"}), Ids(InDataSync(kTrans)));
}

TEST_F(ArchiveSync, AFailedDeleteIsReported) {
    Touch(InDataSync(kMark));
    Insert(L"1");
    ASSERT_EQ(InDataSync(kTrans), QxGetArchiveCacheFileName4Trans());
    nox_test::FaultFs fs;
    {
        // The faults last only for this block; the checks after it use the normal file system,
        // where the second delete succeeds.
        nox_test::ScopedFs installed(fs);
        FailDeletes(fs, kTrans);
        EXPECT_EQ(1u, QxDeleteArchiveCacheFileTrans());
    }
    EXPECT_TRUE(Exists(InDataSync(kTrans)));
    EXPECT_EQ(0u, QxDeleteArchiveCacheFileTrans());
}

// A cache that cannot be deleted after its records went into the transfer
// file is emptied instead: no record is handed over twice.
TEST_F(ArchiveSync, AMergedCacheThatCannotBeDeletedIsEmptied) {
    Touch(InDataSync(kMark));
    Insert(L"1");
    ASSERT_EQ(InDataSync(kTrans), QxGetArchiveCacheFileName4Trans());
    Insert(L"2");
    {
        nox_test::FaultFs fs;
        nox_test::ScopedFs installed(fs);
        FailDeletes(fs, InDataSync(kCache), nox_test::FaultSpec::kForever);
        // The hand-over succeeds although the cache cannot be deleted, because its records are
        // already in the transfer file.
        ASSERT_EQ(InDataSync(kTrans), QxGetArchiveCacheFileName4Trans());
    }
    EXPECT_TRUE(Ids(InDataSync(kCache)).empty());
    // The emptied cache is merged once more and adds nothing, so record 2 still appears a single
    // time.
    ASSERT_EQ(InDataSync(kTrans), QxGetArchiveCacheFileName4Trans());
    EXPECT_EQ((std::vector<std::wstring>{L"1", L"2"}), Ids(InDataSync(kTrans)));
}

TEST_F(ArchiveSync, AFailedMergeLeavesTheCacheForALaterHandOver) {
    Touch(InDataSync(kMark));
    Insert(L"1");
    Touch(InDataSync(kTrans), "<ArchiveJobList><ArchiveJob");  // torn by someone else
    // The torn transfer file cannot be merged into. The request fails, and record 1 must still be
    // in the cache afterwards.
    EXPECT_EQ(L"ERROR", QxGetArchiveCacheFileName4Trans());
    EXPECT_EQ((std::vector<std::wstring>{L"1"}), Ids(InDataSync(kCache)));
    // Once the torn file is gone, the waiting cache can become the transfer file itself.
    ASSERT_EQ(0u, QxDeleteArchiveCacheFileTrans());
    ASSERT_EQ(InDataSync(kTrans), QxGetArchiveCacheFileName4Trans());
    EXPECT_EQ((std::vector<std::wstring>{L"1"}), Ids(InDataSync(kTrans)));
}

// A power cut at any step of recording leaves a cache that reads whole, with
// the record or without it.
TEST_F(ArchiveSync, APowerCutWhileRecordingLeavesTheCacheWhole) {
    Touch(InDataSync(kMark));
    Insert(L"1");
    Insert(L"2");
    bool completed = false;
    int sawOld = 0, sawNew = 0;
    // Each round cuts the power one step later, until a round finishes with the power still on.
    // The limit of 64 only keeps the loop from running forever; the check of completed below fails
    // if it was reached first.
    for (uint64_t at = 0; !completed && at < 64; ++at) {
        SCOPED_TRACE(at);
        nox_test::FaultFs fs;
        {
            nox_test::ScopedFs installed(fs);
            // Makes the two existing records durable first, so that whatever is lost belongs to
            // the insert under test.
            fs.SyncEverything();
            fs.CrashAfter(at);
            // The result is ignored, since the call may well fail when the power goes; what counts
            // is the file after recovery.
            sync_->CacheSyncData4Insert(Record(L"3"));
            completed = !fs.PowerIsCut();
        }
        ASSERT_EQ(ERROR_SUCCESS, fs.Recover());
        const std::vector<std::wstring> ids = Ids(InDataSync(kCache));
        // With three records the cache has to be rebuilt for the next round; with two it is
        // already in the starting state.
        if (ids.size() == 3) {
            ++sawNew;
            EXPECT_EQ((std::vector<std::wstring>{L"1", L"2", L"3"}), ids);
            // Back to two records for the next step.
            (void)plat::Fs().Delete(InDataSync(kCache));  // it may be missing
            Insert(L"1");
            Insert(L"2");
        } else {
            ++sawOld;
            EXPECT_EQ((std::vector<std::wstring>{L"1", L"2"}), ids);
        }
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(sawOld, 0);
    // The round that completes accounts for one sighting, so more than one means that an
    // interrupted round kept the record too.
    EXPECT_GT(sawNew, 1) << "the record is durable before the call returns, and at some cuts before that";
}

TEST_F(ArchiveSync, EightWritersAndAHandOverDeliverEveryRecordOnce) {
    Touch(InDataSync(kMark));
    constexpr int kWriters = 8, kEach = 12;
    std::vector<std::string> ids = RunWritersAgainstHandOver(
        kWriters, kEach,
        [](int w, int i) -> DWORD {
            QxArchiveInfoSync* sync = QxArchiveInfoSync::GetInstance();
            return sync ? sync->CacheSyncData4Insert(Record(std::to_wstring(w) + L"." + std::to_wstring(i))) : 1;
        },
        [](std::vector<std::string>& out) -> int {
            // The result is -1 for a failure, 0 for nothing to fetch and 1 for a batch fetched and
            // deleted. The Ids are collected before the delete, which removes the only copy of
            // those records.
            const std::wstring path = QxGetArchiveCacheFileName4Trans();
            if (path == L"ERROR") return -1;
            if (path.empty()) return 0;
            for (const std::wstring& id : Ids(path)) out.push_back(plat::ToUtf8(id));
            return QxDeleteArchiveCacheFileTrans() == 0 ? 1 : -1;
        });
    // The threads mix their records in no fixed order, so the lists are compared sorted. There
    // must be 8 * 12 = 96 Ids from "0.0" to "7.11"; a lost or doubled one makes the lists differ.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ExpectedIds(kWriters, kEach), ids);
    EXPECT_FALSE(Exists(InDataSync(kCache)));
    EXPECT_FALSE(Exists(InDataSync(kTrans)));
}
