// The backup information database of a destination: building it from the
// sessions, updates after backups, catalogs and merges, item changes, the
// session search, and concurrent updates from several processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "BackupInfoDbXml.h"
#include "CoreFuncsMain.h"
#include "FaultFs.h"
#include "RecordDbTestSupport.h"
#include "Records/BackupInfoDb.h"

namespace {

using namespace records_test;

class BackupInfoDbTest : public ::testing::Test {
protected:
    // The chain list is cleared first, so that folders linked by an earlier test do not join the
    // chain of this one.
    void SetUp() override {
        dest_test::ClearChainList();
        dest_ = drive_.Folder(L"Dest");
    }
    std::wstring DbPath(const std::wstring& folder) const { return plat::JoinPath(folder, L"BackupInfoDB.xml"); }
    // A failed read is recorded as a test failure, but the function still returns, so callers that
    // index into the result rely on the file being there and holding items.
    BackupInfoDb ReadDb(const std::wstring& folder) const {
        BackupInfoDb db;
        EXPECT_EQ(0u, ReadBackupInfoDb(folder.c_str(), &db));
        return db;
    }
    // For tests where sessions share one time and their order in the file is not part of the
    // check.
    static std::vector<std::wstring> Sorted(std::vector<std::wstring> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    // Walks years, months, days and items in stored order, so comparing the result checks the
    // order as well as the content.
    static std::vector<std::wstring> Numbers(const BackupInfoDb& db) {
        std::vector<std::wstring> out;
        for (const auto& y : db.Years)
            for (const auto& m : y.Months)
                for (const auto& d : m.Days)
                    for (const auto& i : d.Items) out.push_back(i.SessionNumber);
        return out;
    }
    // Sessions 1 (full), 2 (incremental), 3 (full), 4 (incremental), on two days.
    void FourSessions() {
        // Both days lie in one month, so tests reach 5 March as Days[0] and 6 March as Days[1] of
        // Years[0].Months[0]. Session 3 spells its kind in lower case to show that case does not
        // matter.
        MakeSession(dest_, {1, L"Full", L"2024-03-05", L"01:00:00"});
        MakeSession(dest_, {2, L"Incremental", L"2024-03-05", L"02:00:00"});
        MakeSession(dest_, {3, L"full", L"2024-03-06", L"01:00:00"});
        MakeSession(dest_, {4, L"Incremental", L"2024-03-06", L"02:00:00"});
    }

    // A folder "First" linked before dest_, which follows it on the chain.
    std::wstring FirstFolderOfChain() {
        const std::wstring first = drive_.Folder(L"First");
        EXPECT_EQ(0u, Link(first));
        // The second argument names the folder that comes before, so "First" has to be linked
        // before dest_ can refer to it.
        EXPECT_EQ(0u, Link(dest_, first));
        return first;
    }
    // That chain with a full session 1 in "First" and an incremental 2 in dest_.
    std::wstring ChainOfTwoSessions() {
        const std::wstring first = FirstFolderOfChain();
        MakeSession(first, {1, L"Full", L"2024-01-01", L"01:00:00"});
        // The incremental session has no full backup in its own folder, so whoever looks for one
        // has to follow the chain back.
        MakeSession(dest_, {2, L"Incremental", L"2024-01-02", L"01:00:00"});
        return first;
    }

    CModuleLog log_{L"CoreFuncs", nullptr, TRUE};
    TestDrive drive_;
    std::wstring dest_;
};

TEST_F(BackupInfoDbTest, BuildFilesEverySessionAndWritesAWellFormedFile) {
    FourSessions();
    ASSERT_EQ(0u, QxBuildBackupInfoDB(dest_, 0));
    ExpectWellFormed(DbPath(dest_));
    const BackupInfoDb db = ReadDb(dest_);
    EXPECT_EQ((std::vector<std::wstring>{L"1", L"2", L"3", L"4"}), Numbers(db));
    // Days[1] is 6 March and its first item is session 3, the one whose kind was written as
    // "full".
    const BackupInfoDbItem& item = db.Years[0].Months[0].Days[1].Items[0];
    EXPECT_EQ(L"VStore\\S0000000003", item.RelativeSessionPath);
    EXPECT_EQ(L"{G3}", item.SessionGuid);
    EXPECT_EQ(kBackupKindFull, item.BackupKind);
    EXPECT_EQ(kDbJobFinished, item.JobStatus);
    EXPECT_EQ(L"1000", item.DataSize);
    EXPECT_EQ(kDbCatalogNone, item.CatalogState);
    EXPECT_EQ(6u, db.Years[0].Months[0].Days[1].Day);
    // What the writer was given is what the reader gives back.
    BackupInfoDb copy = db;
    // A value the build did not set, so the comparison of the whole structure also covers this
    // field.
    copy.RememberedSessionNumber = 42;
    ASSERT_EQ(0u, WriteBackupInfoDb(dest_.c_str(), &copy));
    EXPECT_EQ(copy, ReadDb(dest_));
}

TEST_F(BackupInfoDbTest, SearchFindsTheSessionAndTheFullBackupItDependsOn) {
    // No database is built here, so the search has to give its answers without the file being
    // there beforehand.
    FourSessions();
    struct Case {
        uint32_t session;
        const wchar_t* full;
    };
    // The full backup is the nearest one at or before the session: 4 depends on 3 and not on 1,
    // and a full session names itself.
    for (const Case& c : {Case{4, L"3"}, Case{2, L"1"}, Case{3, L"3"}, Case{1, L"1"}}) {
        SCOPED_TRACE(c.session);
        BackupInfoDbItem full, session;
        // One DWORD carries either found flags or an error code, so the flags are tested by mask
        // here and error values are compared whole further down.
        const DWORD flags = QxBakInfoDB::GetBackupInfo4Session(log_, dest_, c.session, &full, &session);
        EXPECT_EQ(kFoundFullCandidate, flags & kFoundFullCandidate);
        EXPECT_EQ(kFoundSession, flags & kFoundSession);
        EXPECT_EQ(c.full, full.SessionNumber);
        EXPECT_EQ(std::to_wstring(c.session), session.SessionNumber);
        EXPECT_EQ(2024u, session.Year);
        EXPECT_EQ(3u, session.Month);
        EXPECT_EQ(dest_, session.DestinationFolder);
    }
    // The export: a full session is its own full backup.
    BackupInfoDbItem full;
    EXPECT_EQ(0u, QxGetFullBackup4Session(dest_.c_str(), 3, &full, nullptr));
    EXPECT_EQ(L"3", full.SessionNumber);
    // Session 9 does not exist, yet a full candidate is met on the way, so only that flag is set.
    // A caller must check kFoundSession too before it trusts the candidate. The export does not
    // pass the partial result on but returns E_INVALIDARG.
    EXPECT_EQ(kFoundFullCandidate, QxBakInfoDB::GetBackupInfo4Session(log_, dest_, 9, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), QxBakInfoDB::GetBackupInfo4Session(log_, dest_, 0, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), QxGetFullBackup4Session(dest_.c_str(), 9, &full, nullptr));
}

TEST_F(BackupInfoDbTest, FullBackupIsFoundInAnEarlierFolderOfTheChain) {
    const std::wstring first = ChainOfTwoSessions();
    BackupInfoDbItem full, session;
    ASSERT_EQ(0u, QxGetFullBackup4Session(dest_.c_str(), 2, &full, &session));
    EXPECT_EQ(L"1", full.SessionNumber);
    // Both paths get a closing slash and are compared without case, as the folder in the item may
    // be spelled differently from the one linked.
    EXPECT_TRUE(plat::EqualsNoCase(dest_test::WithSlash(first), dest_test::WithSlash(full.DestinationFolder)));
    // The chain read holds both folders' sessions.
    BackupInfoDb all;
    ASSERT_EQ(0u, QxGetAllBackupInfoDB(dest_, all));
    EXPECT_EQ((std::vector<std::wstring>{L"1", L"2"}), Numbers(all));
}

TEST_F(BackupInfoDbTest, BuildAllRebuildsTheFolderAndFillsChainFoldersWithoutOne) {
    const std::wstring first = ChainOfTwoSessions();
    // An empty database with a remembered number stands in dest_, while "First" has none. This
    // tells rebuilding apart from filling in.
    BackupInfoDb stale;
    stale.RememberedSessionNumber = 9;
    ASSERT_EQ(0u, WriteBackupInfoDb(dest_.c_str(), &stale));
    // With 1 the build covers the chain as well as the folder itself.
    ASSERT_EQ(0u, QxBuildBackupInfoDBWrap(dest_.c_str(), 1));
    EXPECT_EQ((std::vector<std::wstring>{L"2"}), Numbers(ReadDb(dest_)));  // rebuilt even though it had one
    EXPECT_EQ((std::vector<std::wstring>{L"1"}), Numbers(ReadDb(first)));
    ExpectWellFormed(DbPath(first));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxBuildBackupInfoDBWrap(nullptr, 0));
}

TEST_F(BackupInfoDbTest, UnreadableSessionsLeaveNoFileAndTheSearchReportsTheReader) {
    MakeSession(dest_, {1});
    // The session stays in the index but its information can no longer be read.
    ASSERT_TRUE(::DeleteFileW(plat::JoinPath(SessionFolder(dest_, 1), L"BackupInfo.XML")));
    // The build still reports success. It just writes no file when no session could be read, so a
    // return of 0 does not prove that a database exists.
    EXPECT_EQ(0u, QxBuildBackupInfoDB(dest_, 0));
    EXPECT_FALSE(plat::PathExists(DbPath(dest_)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND),
              QxBakInfoDB::GetBackupInfo4Session(log_, dest_, 1, nullptr, nullptr));
    // No index folder at all: the listing's error.
    BackupInfoDb db;
    // Only failure is checked, not a particular code, because the error comes from listing the
    // folder.
    EXPECT_NE(0u, QxGetSpecBackupInfoDB(drive_.Folder(L"Empty"), db));
}

TEST_F(BackupInfoDbTest, UpdateForBackupCreatesThenAddsAndCatalogUpdateOnlyRefreshes) {
    MakeSession(dest_, {1, L"Full", L"2024-03-05", L"01:00:00"});
    ASSERT_EQ(0u, QxUpdateBackupInfoDbForBackup(dest_, SessionFolder(dest_, 1)));  // builds
    // Session 2 is made after the database exists, so the next update has to add it to what the
    // file holds.
    MakeSession(dest_, {2, L"Incremental", L"2024-03-05", L"02:00:00"});
    ASSERT_EQ(0u, QxUpdateBackupInfoDbForBackup(dest_, SessionFolder(dest_, 2)));
    EXPECT_EQ((std::vector<std::wstring>{L"1", L"2"}), Numbers(ReadDb(dest_)));

    // A catalog update refreshes the item at the session's time...
    BackupInfoRecord r = SessionRecord({2, L"Incremental", L"2024-03-05", L"02:00:00"});
    // The changed size goes into the session's own file. The update gets only a folder path, so it
    // has to read the value from there.
    r.BackupDetail.DataSizeKB = L"777";
    WriteSessionInfo(dest_, 2, r);
    ASSERT_EQ(0u, QxUpdateBackupInfoDbForOnDemandCatalog(dest_, SessionFolder(dest_, 2)));
    // At 02:00 session 2 is the second item of its day, after session 1 at 01:00.
    EXPECT_EQ(L"777", ReadDb(dest_).Years[0].Months[0].Days[0].Items[1].DataSize);
    // ...and adds nothing for a session without one, though it rewrites the file.
    const BackupInfoDb before = ReadDb(dest_);
    // Session 3 lies on a day the database does not have, so adding it would create a new day and
    // break the comparison with the earlier content.
    MakeSession(dest_, {3, L"Incremental", L"2024-03-07", L"02:00:00"});
    ASSERT_EQ(0u, QxUpdateBackupInfoDbForOnDemandCatalog(dest_, SessionFolder(dest_, 3)));
    EXPECT_EQ(before, ReadDb(dest_));
    ExpectWellFormed(DbPath(dest_));
    // An empty session path gives -1, not a Windows error code.
    EXPECT_EQ(static_cast<DWORD>(-1), QxUpdateBackupInfoDbForBackup(dest_, L""));
}

// Small backups end within one second of each other: every session keeps
// its own item, through the backups' adds, a rebuild, a catalog refresh and a
// merge of the oldest into the next, and a second add of a session replaces
// its item.
TEST_F(BackupInfoDbTest, SessionsWrittenWithinOneSecondAreEachListed) {
    // The first pass builds the file, the next two add to it. All three sessions carry 01:00:00,
    // so a time cannot identify an item.
    for (uint32_t n : {1u, 2u, 3u}) {
        MakeSession(dest_, {n, n == 1 ? L"Full" : L"Incremental", L"2024-03-05", L"01:00:00"});
        ASSERT_EQ(0u, QxUpdateBackupInfoDbForBackup(dest_, SessionFolder(dest_, n)));
    }
    EXPECT_EQ((std::vector<std::wstring>{L"1", L"2", L"3"}), Numbers(ReadDb(dest_)));
    ASSERT_EQ(0u, QxUpdateBackupInfoDbForBackup(dest_, SessionFolder(dest_, 3)));
    EXPECT_EQ((std::vector<std::wstring>{L"1", L"2", L"3"}), Numbers(ReadDb(dest_)));
    // Without the file the build starts from the sessions alone. The result is sorted before
    // comparing, since nothing in equal times settles an order.
    ASSERT_EQ(0u, plat::Fs().Delete(DbPath(dest_)));
    ASSERT_EQ(0u, QxBuildBackupInfoDB(dest_, 0));
    EXPECT_EQ((std::vector<std::wstring>{L"1", L"2", L"3"}), Sorted(Numbers(ReadDb(dest_))));

    BackupInfoRecord r = SessionRecord({3, L"Incremental", L"2024-03-05", L"01:00:00"});
    r.BackupDetail.DataSizeKB = L"777";
    WriteSessionInfo(dest_, 3, r);
    // Only session 3 may take the new size, although sessions 1 and 2 have the same time.
    ASSERT_EQ(0u, QxUpdateBackupInfoDbForOnDemandCatalog(dest_, SessionFolder(dest_, 3)));
    WriteSessionInfo(dest_, 2, SessionRecord({2, L"Full", L"2024-03-05", L"01:00:00"}));  // what the merge rewrote
    ASSERT_EQ(0u, QxUpdateBackupInfoDbForMerge(dest_, SessionFolder(dest_, 1), dest_, SessionFolder(dest_, 2)));
    const BackupInfoDb db = ReadDb(dest_);
    ASSERT_EQ((std::vector<std::wstring>{L"2", L"3"}), Sorted(Numbers(db)));
    // Checks that neither update touched the wrong item. Session 2 must show its own path, the
    // Full kind from the rewritten file and size 1000. Session 3 must keep Incremental and the 777
    // from the catalog refresh. An update that picked items by time alone would mix these values.
    for (const BackupInfoDbItem& item : db.Years[0].Months[0].Days[0].Items) {
        const bool kept = item.SessionNumber == L"2";
        EXPECT_EQ(kept ? L"VStore\\S0000000002" : L"VStore\\S0000000003", item.RelativeSessionPath);
        EXPECT_EQ(kept ? kBackupKindFull : kBackupKindIncremental, item.BackupKind) << item.SessionNumber;
        EXPECT_EQ(kept ? L"1000" : L"777", item.DataSize);
    }
    ExpectWellFormed(DbPath(dest_));
}

TEST_F(BackupInfoDbTest, DeletingTheLastItemsRemovesEmptyLevels) {
    // Works on the structure in memory only, no file is written.
    BackupInfoDb db;
    for (uint32_t n : {1u, 2u}) {
        // The two sessions are one day apart but fall in different years, so each has a year,
        // month and day of its own.
        BackupInfoRecord r = SessionRecord({n, L"Full", n == 1 ? L"2023-12-31" : L"2024-01-01", L"01:00:00"});
        const std::wstring rel = plat::Format(L"VStore\\S%010u", n);
        ASSERT_EQ(0u, AddBackupInfoToDb(&r, &rel, &db));
    }
    ASSERT_EQ(2u, db.Years.size());
    // The argument is a full path while the item stores "VStore\S0000000001", so the match is made
    // on the relative end of the path.
    EXPECT_EQ(0u, QxBakInfoDB::DelItemFromBackupInfoDb(log_, L"X:\\Dest\\VStore\\S0000000001", db));
    // The day lost its only item, and with it the month and the year went too. Code that walks the
    // tree therefore meets no empty year after a deletion.
    ASSERT_EQ(1u, db.Years.size());
    EXPECT_EQ(2024u, db.Years[0].Year);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND),
              QxBakInfoDB::DelItemFromBackupInfoDb(log_, L"VStore\\S0000000009", db));
    EXPECT_EQ(0u, QxBakInfoDB::DelItemFromBackupInfoDb(log_, L"VStore\\S0000000002", db));
    EXPECT_TRUE(db.Years.empty());
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND),
              QxBakInfoDB::DelItemFromBackupInfoDb(log_, L"VStore\\S0000000002", db));
}

TEST_F(BackupInfoDbTest, VersionCopyTimeAndEncryptionTravelThroughTheFile) {
    // Holds the texts put into a record and the numbers expected in the item. A version without a
    // dot gives its number to both parts, so "3" becomes 3 and 3, and "x.y" becomes zeros. Month
    // 13 makes the whole copy stamp zero, including the hour of the valid time 10:00:00.
    struct Case {
        const wchar_t* version;
        const wchar_t* copyDate;
        const wchar_t* copyTime;
        uint32_t major, minor, copyYear, copyHour;
    } cases[] = {
        {L"2.1", L"2024-03-06", L"10:11:12", 2, 1, 2024, 10},
        {L"3", L"3/7/2024", L"23:59:59", 3, 3, 2024, 23},
        {L"", L"", L"", 0, 0, 0, 0},  // never copied: zeros
        {L"x.y", L"2024-13-01", L"10:00:00", 0, 0, 0, 0},
    };
    uint32_t n = 0;
    for (const Case& c : cases) {
        ++n;
        // A new database for each case keeps its item at index 0 on every level, and writing it
        // replaces the file of the case before.
        BackupInfoDb db;
        BackupInfoRecord r = SessionRecord({n});
        r.Version = c.version;
        r.TimeStamp.CopyDate = c.copyDate;
        r.TimeStamp.CopyTime = c.copyTime;
        r.BackupDetail.EncryptType = L"AES256";
        r.BackupDetail.EncryptPasswordHash = L"5f933566e6a228758725650790720349";
        const std::wstring rel = plat::Format(L"VStore\\S%010u", n);
        ASSERT_EQ(0u, AddBackupInfoToDb(&r, &rel, &db));
        ASSERT_EQ(0u, WriteBackupInfoDb(dest_.c_str(), &db));
        const BackupInfoDbItem item = ReadDb(dest_).Years[0].Months[0].Days[0].Items[0];
        // Comparing the item before writing with the one read back covers the fields not checked
        // by name below.
        EXPECT_EQ(db.Years[0].Months[0].Days[0].Items[0], item);
        EXPECT_EQ(c.major, item.VersionMajor) << n;
        EXPECT_EQ(c.minor, item.VersionMinor) << n;
        EXPECT_EQ(c.copyYear, item.CopyYear) << n;
        EXPECT_EQ(c.copyHour, item.CopyHour) << n;
        EXPECT_EQ(L"AES256", item.EncryptType);
        EXPECT_EQ(L"5f933566e6a228758725650790720349", item.EncryptPasswordHash);
    }
    ExpectWellFormed(DbPath(dest_));
}

TEST_F(BackupInfoDbTest, SessionNumberOfAPath) {
    // The number comes from the last path part, which must follow a backslash. One closing
    // backslash is allowed and leading zeros fall away, so "S0000000012" gives 12. Forward
    // slashes, a bare name and letters after the S give 0, which stands for no session number.
    const std::pair<const wchar_t*, uint32_t> cases[] = {
        {L"X:\\D\\VStore\\S0000000007\\", 7},
        {L"X:\\D\\VStore\\S0000000012", 12},
        {L"VStore/S0000000005/", 0},
        {L"", 0},
        {L"S0000000003", 0},
        {L"X:\\D\\VStore\\Sabc", 0},
    };
    for (const auto& [path, number] : cases) EXPECT_EQ(number, QxBakInfoDB::GetSessNoFromPath(path)) << path;
}

TEST_F(BackupInfoDbTest, AnItemWithoutSessionNumberIsNeverFound) {
    BackupInfoDb db;
    BackupInfoRecord r = SessionRecord({5});
    const std::wstring rel = L"VStore\\S0000000005";
    ASSERT_EQ(0u, AddBackupInfoToDb(&r, &rel, &db));
    // The path of the item still ends in 5, but the search goes by the number field and must not
    // fall back on the path.
    db.Years[0].Months[0].Days[0].Items[0].SessionNumber.clear();
    ASSERT_EQ(0u, WriteBackupInfoDb(dest_.c_str(), &db));
    BackupInfoDbItem session;
    // A result of 0 means that neither the session nor a full candidate was found. It is not a
    // sign of success here.
    EXPECT_EQ(0u, QxBakInfoDB::GetBackupInfo4Session(log_, dest_, 5, nullptr, &session));
}

TEST_F(BackupInfoDbTest, MergeRemovesTheMergedSessionAndRefreshesTheKeptOne) {
    MakeSession(dest_, {1, L"Full", L"2024-03-05", L"01:00:00"});
    MakeSession(dest_, {2, L"Incremental", L"2024-03-05", L"02:00:00"});
    ASSERT_EQ(0u, QxBuildBackupInfoDB(dest_, 0));
    const std::wstring removed = SessionFolder(dest_, 1), kept = SessionFolder(dest_, 2);
    // The removed session's configuration says Full and the kept one's Incremental, so the change
    // made by the merge can be seen in the kept file.
    ASSERT_EQ(0u, plat::WriteFileAtomic(plat::JoinPath(removed, L"AdrConfigure.xml"), "<Adr BackupType=\"Full\"/>"));
    ASSERT_EQ(0u,
              plat::WriteFileAtomic(plat::JoinPath(kept, L"AdrConfigure.xml"), "<Adr BackupType=\"Incremental\"/>"));
    WriteSessionInfo(dest_, 2, SessionRecord({2, L"Full", L"2024-03-05", L"02:00:00"}));  // what the merge rewrote

    // The removed session comes first, the kept one second. The closing backslash on the removed
    // folder must not hinder finding its item.
    ASSERT_EQ(0u, QxUpdateBackupInfoDbForMerge(dest_, removed + L"\\", dest_, kept));
    const BackupInfoDb db = ReadDb(dest_);
    EXPECT_EQ((std::vector<std::wstring>{L"2"}), Numbers(db));
    // The number remembered is that of the removed session, not of the kept one.
    EXPECT_EQ(1u, db.RememberedSessionNumber);
    EXPECT_EQ(kBackupKindFull, db.Years[0].Months[0].Days[0].Items[0].BackupKind);
    // The kept session takes the removed one's place as the full backup, so its configuration has
    // to say so as well.
    EXPECT_NE(std::string::npos, FileBytes(plat::JoinPath(kept, L"AdrConfigure.xml")).find("BackupType=\"Full\""));
    // The removed session's files are renamed and not deleted. With BackupInfo.XML gone under its
    // usual name, a reader looking for that name no longer finds the session's information.
    EXPECT_TRUE(plat::PathExists(plat::JoinPath(removed, L"AdrConfigure.bak")));
    EXPECT_TRUE(plat::PathExists(plat::JoinPath(removed, L"BackupInfo.XML_BAK")));
    EXPECT_FALSE(plat::PathExists(plat::JoinPath(removed, L"BackupInfo.XML")));
    ExpectWellFormed(DbPath(dest_));
    ExpectWellFormed(plat::JoinPath(kept, L"AdrConfigure.xml"));
}

TEST_F(BackupInfoDbTest, MergeReportsAFailureYetDoesEveryStep) {
    MakeSession(dest_, {1});
    MakeSession(dest_, {2, L"Incremental", L"2024-03-05", L"11:00:00"});
    // No database: its update fails, the session folders are still handled.
    const std::wstring removed = SessionFolder(dest_, 1);
    // Unlike the update after a backup, the merge does not build a missing database but returns
    // the reader's error. The rename checked next shows that the later steps still ran.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND),
              QxUpdateBackupInfoDbForMerge(dest_, removed, dest_, SessionFolder(dest_, 2)));
    EXPECT_TRUE(plat::PathExists(plat::JoinPath(removed, L"BackupInfo.XML_BAK")));
    // Sessions without a recovery configuration have nothing to mark or move.
    MakeSession(dest_, {3, L"Full", L"2024-03-07", L"10:00:00"});
    // These two sessions have no AdrConfigure.xml, and the database is built this time, so a
    // result of 0 shows that the absent configuration is not an error.
    MakeSession(dest_, {4, L"Incremental", L"2024-03-07", L"11:00:00"});
    ASSERT_EQ(0u, QxBuildBackupInfoDB(dest_, 0));
    EXPECT_EQ(0u, QxUpdateBackupInfoDbForMerge(dest_, SessionFolder(dest_, 3), dest_, SessionFolder(dest_, 4)));
}

TEST_F(BackupInfoDbTest, DeleteFindsTheSessionInItsChainFolder) {
    const std::wstring first = FirstFolderOfChain();
    MakeSession(first, {1, L"Full", L"2024-01-01", L"01:00:00"});
    MakeSession(first, {2, L"Incremental", L"2024-01-01", L"02:00:00"});
    MakeSession(dest_, {3, L"Incremental", L"2024-01-02", L"01:00:00"});
    ASSERT_EQ(0u, QxBuildBackupInfoDB(first, 0));
    ASSERT_EQ(0u, QxBuildBackupInfoDB(dest_, 0));
    // The call names dest_, but session 2 lies in "First". The item has to leave the database of
    // the folder that holds the session, and the one in dest_ stays as it is.
    EXPECT_EQ(0u, QxDelItemInBackupInfoDB(dest_.c_str(), 2, nullptr));
    EXPECT_EQ((std::vector<std::wstring>{L"1"}), Numbers(ReadDb(first)));
    EXPECT_EQ((std::vector<std::wstring>{L"3"}), Numbers(ReadDb(dest_)));
    // Neither indexed nor being purged: the destination's "VStore\S%010d", not there.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), QxDelItemInBackupInfoDB(dest_.c_str(), 9, nullptr));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), QxDelItemInBackupInfoDB(nullptr, 9, nullptr));
    // A session being purged is found by its purge file.
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::JoinPath(first, L"ToPurge")));
    // Moving the index file takes session 1 out of the index, so only the file under "ToPurge"
    // still tells which folder it belongs to.
    ASSERT_TRUE(
        MoveFileExW(SessionIndexFilePath(first, 1), plat::JoinPath(first, L"ToPurge\\S0000000001.idx_step1"), 0));
    EXPECT_EQ(0u, QxDelItemInBackupInfoDB(dest_.c_str(), 1, nullptr));
    EXPECT_TRUE(Numbers(ReadDb(first)).empty());
}

TEST_F(BackupInfoDbTest, ItemChangeWithNothingToChangeRewritesUnchangedOrFailsWithoutWriting) {
    FourSessions();
    ASSERT_EQ(0u, QxBuildBackupInfoDB(dest_, 0));
    const BackupInfoDb before = ReadDb(dest_);
    // 0xFFFFFFFF for the kind, -1 for the size and 0 for the remembered number each mean leave as
    // it is.
    EXPECT_EQ(0u, QxUpdateItemInBackupInfoDB(dest_.c_str(), 2, nullptr, 0xFFFFFFFF, -1, 0));
    EXPECT_EQ(before, ReadDb(dest_));
    // Success is compared by content, as the file is written again. Failure is compared by bytes,
    // as the file must not be touched.
    const std::string bytes = FileBytes(DbPath(dest_));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), QxUpdateItemInBackupInfoDB(dest_.c_str(), 9, nullptr, 0, 5, 0));
    EXPECT_EQ(bytes, FileBytes(DbPath(dest_)));

    // The size is beyond the 32-bit limit of 4294967295, so a narrower type on the way would show.
    // The last argument sets the remembered number to 3, although the item changed is session 2.
    ASSERT_EQ(0u, QxUpdateItemInBackupInfoDB(dest_.c_str(), 2, nullptr, kBackupKindResync, 123456789012, 3));
    const BackupInfoDb after = ReadDb(dest_);
    EXPECT_EQ(3u, after.RememberedSessionNumber);
    EXPECT_EQ(kBackupKindResync, after.Years[0].Months[0].Days[0].Items[1].BackupKind);
    EXPECT_EQ(L"123456789012", after.Years[0].Months[0].Days[0].Items[1].DataSize);
}

TEST_F(BackupInfoDbTest, RecordRefreshSetsCatalogStateAndBackupSet) {
    FourSessions();
    struct Case {
        std::vector<std::wstring> catalogs;
        uint32_t state;
    };
    // One usable catalog name is enough for done, even next to a failed one. The failed mark,
    // matched without case, decides only when no usable name exists, and empty names alone give
    // none. The cases share one database, so the last also shows that an item can go back from
    // done to none.
    const Case cases[] = {{{L"", L"$failed$"}, kDbCatalogFailed},
                          {{L"", L"cat.idx", L"$FAILED$"}, kDbCatalogDone},
                          {{L"", L""}, kDbCatalogNone}};
    for (const Case& c : cases) {
        BackupInfoRecord r = SessionRecord({3});
        for (const std::wstring& file : c.catalogs) {
            BackupInfoRootItem item;
            item.Type = L"Volume";
            item.CatalogFile = file;
            r.BackupDetail.RootItems.push_back(item);
        }
        r.BackupDetail.CatalogSizeB = L"4096";
        r.BackupDetail.BackupSetFlag = 1;
        r.BackupDetail.SessGuid = L"{g3}";              // GUIDs compare without case
        ASSERT_EQ(0u, QxUpdateBackupInfoDb(dest_, r));  // builds the database first
        // The item is read back from the file, so this also shows that the first pass created one.
        const BackupInfoDb db = ReadDb(dest_);
        const BackupInfoDbItem& item = db.Years[0].Months[0].Days[1].Items[0];
        EXPECT_EQ(c.state, item.CatalogState);
        EXPECT_EQ(L"4096", item.CatalogSize);
        EXPECT_EQ(1u, item.BackupSetFlag);
    }
    // Number, date and time fit session 3, only the GUID is foreign. The update must fail, because
    // the GUID is what picks the item.
    BackupInfoRecord unknown = SessionRecord({3, L"Full", L"2024-03-06", L"01:00:00", L"{NOPE}"});
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), QxUpdateBackupInfoDb(dest_, unknown));
}

TEST_F(BackupInfoDbTest, FolderRefreshTakesDataSizeAndRemembersTheSession) {
    FourSessions();
    BackupInfoRecord r = SessionRecord({4, L"Incremental", L"2024-03-06", L"02:00:00"});
    r.BackupDetail.DataSizeKB = L"31337";
    r.BackupDetail.BackupSetFlag = 1;
    // The update is given paths only, so the new size and flag must be in the session's file
    // before the call.
    WriteSessionInfo(dest_, 4, r);
    // No database exists yet, so this call also has to create it.
    ASSERT_EQ(0u, QxUpdateBackupInfoDb2(dest_.c_str(), SessionFolder(dest_, 4).c_str()));
    const BackupInfoDb db = ReadDb(dest_);
    EXPECT_EQ(4u, db.RememberedSessionNumber);
    EXPECT_EQ(L"31337", db.Years[0].Months[0].Days[1].Items[1].DataSize);
    EXPECT_EQ(1u, db.Years[0].Months[0].Days[1].Items[1].BackupSetFlag);
    // An empty session path and a folder that does not exist are told apart by their error codes.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxUpdateBackupInfoDb2(dest_.c_str(), L""));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND),
              QxUpdateBackupInfoDb2(dest_.c_str(), SessionFolder(dest_, 8).c_str()));
}

TEST_F(BackupInfoDbTest, ForeignFilesAreRefused) {
    // The root element has the right name, so it is the DOCTYPE that gets this file refused. The
    // next file is plain XML with a foreign root.
    ASSERT_EQ(0u, plat::WriteFileAtomic(DbPath(dest_), "<!DOCTYPE x [<!ENTITY e \"boom\">]><BackupInfoDB/>"));
    BackupInfoDb db;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), ReadBackupInfoDb(dest_.c_str(), &db));
    ASSERT_EQ(0u, plat::WriteFileAtomic(DbPath(dest_), "<Other/>"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), ReadBackupInfoDb(dest_.c_str(), &db));
    // A failed read is never followed by a write.
    MakeSession(dest_, {1});
    // A missing database would be built here, but one that cannot be understood is left alone, and
    // the caller gets the reader's error.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), QxUpdateBackupInfoDbForBackup(dest_, SessionFolder(dest_, 1)));
    EXPECT_EQ("<Other/>", FileBytes(DbPath(dest_)));
}

// A power cut at any step of an update leaves the old or the new database.
TEST_F(BackupInfoDbTest, CrashAtEveryStepOfAnUpdateLeavesOldOrNewFile) {
    MakeSession(dest_, {1, L"Full", L"2024-03-05", L"01:00:00"});
    ASSERT_EQ(0u, QxBuildBackupInfoDB(dest_, 0));
    MakeSession(dest_, {2, L"Incremental", L"2024-03-05", L"02:00:00"});
    const std::string before = FileBytes(DbPath(dest_));
    // Each round lets the update get one step further before the cut, until a round ends without
    // one.
    for (uint64_t step = 1;; ++step) {
        SCOPED_TRACE(step);
        // Every round starts from the same one-session file, so a result of an earlier round
        // cannot pass for this one's.
        ASSERT_EQ(0u, plat::WriteFileAtomic(DbPath(dest_), before));
        nox_test::FaultFs faults;
        // This comes before the cut is armed, so the starting file counts as already on disk and
        // only the update's own writes are at stake.
        faults.SyncEverything();
        bool crashed = false;
        {
            // The replaced file system lasts only for this block, so the database is read back
            // afterwards through the usual one.
            nox_test::ScopedFs scoped(faults);
            faults.CrashAfter(step);
            // The return value is not checked, since the update may well fail when the power goes.
            // What counts is the file left behind.
            QxUpdateBackupInfoDbForBackup(dest_, SessionFolder(dest_, 2));
            crashed = faults.PowerIsCut();
            faults.Recover();
        }
        const std::vector<std::wstring> numbers = Numbers(ReadDb(dest_));
        EXPECT_TRUE(numbers == std::vector<std::wstring>{L"1"} || numbers == (std::vector<std::wstring>{L"1", L"2"}));
        // Without a cut the update ran to its end, so the old content is no longer acceptable and
        // both sessions must be there.
        if (!crashed) {
            EXPECT_EQ((std::vector<std::wstring>{L"1", L"2"}), numbers);
            break;
        }
        // Ends the test if the update never completes within 100 steps, which would otherwise loop
        // forever.
        ASSERT_LT(step, 100u);
    }
}

// Two processes add the items of their own sessions to one database at once
// while a third reads it: no item is lost and every read finds a whole file.
TEST_F(BackupInfoDbTest, ConcurrentUpdatesLoseNothingAndNeverTearTheFile) {
    const int kPerWriter = SessionsPerWriter();
    // One session is filed beforehand, so both writers meet an existing database. It is the extra
    // one in the totals below.
    MakeSession(dest_, {1000, L"Full", L"2024-01-01", L"00:00:00"});
    ASSERT_EQ(0u, QxBuildBackupInfoDB(dest_, 0));
    // All sessions are made before the writers start, so the database is the only thing they
    // compete for. Each writer has a day of its own, and its sessions are one second apart: i = 75
    // gives 00:01:15.
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < kPerWriter; ++i)
            MakeSession(dest_, {WriterSession(w, i), L"Incremental", L"2024-02-0" + std::to_wstring(w + 1),
                                plat::Format(L"00:%02d:%02d", i / 60, i % 60)});
    // A local copy, so that the lambdas hold the path itself and not a pointer to the fixture.
    const std::wstring dest = dest_;
    RunWritersBesideReader(
        kPerWriter,
        [dest](uint32_t session) { return QxUpdateBackupInfoDbForBackup(dest, SessionFolder(dest, session)) == 0; },
        [dest]() {
            // Runs while the writers replace the file. A read that met a partly written file would
            // not return 0.
            BackupInfoDb db;
            return ReadBackupInfoDb(dest.c_str(), &db) == 0;
        });
    const std::vector<std::wstring> numbers = Numbers(ReadDb(dest_));
    // The set counts different sessions, so a lost item makes it smaller. The plain count after it
    // catches an item filed twice. With 10 sessions per writer both must be 21.
    EXPECT_EQ(static_cast<size_t>(2 * kPerWriter + 1), std::set<std::wstring>(numbers.begin(), numbers.end()).size());
    EXPECT_EQ(static_cast<size_t>(2 * kPerWriter + 1), numbers.size());
    ExpectWellFormed(DbPath(dest_));
}

}  // namespace
