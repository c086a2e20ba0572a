// Queries of the backup history: which files are records, their order by
// date and time, the newest finished backup of a kind and the expiry check.
#include <gtest/gtest.h>

#include "HistoryTestSupport.h"
#include "Records/BackupHistoryQuery.h"

using namespace history_test;

namespace {

// The GUID is built from the date and time, so records with different stamps can be told apart.
// Status and kind stay at MakeRecord's defaults, which the queries for finished backups of method
// 0 accept.
BackupInfoRecord Dated(const std::wstring& date, const std::wstring& time) {
    return MakeRecord(L"{" + date + L" " + time + L"}", date, time);
}

// The fields are taken as UTC, since SystemTimeToFileTime applies no time zone. The check inside
// is an EXPECT because an ASSERT returns without a value and cannot stand in a function that
// returns one.
FILETIME At(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
    SYSTEMTIME st{};
    st.wYear = y, st.wMonth = mo, st.wDay = d, st.wHour = h, st.wMinute = mi, st.wSecond = s;
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return ft;
}

// Each test gets its own fixture object and so its own install folder. The folder is a member
// ahead of the log, so it is set up before the log and removed after it.
class BackupHistoryQuery : public ::testing::Test {
protected:
    InstallFolder inst;
    CModuleLog log{L"CoreFuncs", nullptr, TRUE};
};

}  // namespace

TEST_F(BackupHistoryQuery, OnlyHistoryFilesOfTheTreeAreListed) {
    const BackupInfoRecord r = Dated(L"2020-01-01", L"00:00:00");
    // The same record and moment go into every file, so only the name and the folder can decide
    // what is listed.
    const uint64_t t = NowTicks();
    inst.PutHistory("BackupInfo1.xml", r, t);
    // Name and extension match in any case, and files in subfolders count at any depth tried here,
    // down to two levels.
    inst.PutHistory("BackupInfo3.Xml", r, t);
    inst.PutHistory("backupinfo4.XML", r, t);
    inst.PutHistory("BackupInfo0.xml", r, t, "vm-1");
    inst.PutHistory("BackupInfo7.xml", r, t, "vm-1/deeper");
    // Not history records, even though their names contain ".xml".
    inst.PutHistory("BackupInfo2.xml.old", r, t);
    // These have the right extension but not the right beginning of the name.
    inst.PutHistory("vmInfo1.xml", r, t);
    inst.PutHistory("notes.xml", r, t, "vm-1");
    std::ofstream(inst.History() + "/~HistoryTmp.1.1.tmp") << "<";
    // This name starts like a record and contains ".xml", but its ending is ".tmp", so a
    // half-written file is not taken for a record.
    std::ofstream(inst.History() + "/BackupInfo5.xml.~12.1.tmp") << "<";

    std::vector<std::wstring> files;
    ASSERT_EQ(ERROR_SUCCESS, QxBackupInfo::GetHistoryBackupFiles(log, files));
    std::vector<std::string> got;
    // Cutting off the history folder leaves paths that start with a backslash. They are sorted
    // because the order of the listing is not what is tested.
    for (const std::wstring& f : files) got.push_back(A(f.substr(W(inst.History()).size())));
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<std::string>{"\\BackupInfo1.xml", "\\BackupInfo3.Xml", "\\backupinfo4.XML",
                                        "\\vm-1\\BackupInfo0.xml", "\\vm-1\\deeper\\BackupInfo7.xml"}),
              got);

    // The five files hold one and the same record, so the count also shows that equal GUIDs are
    // not folded into one.
    std::vector<BackupInfoRecord> records;
    ASSERT_EQ(ERROR_SUCCESS, QxBackupInfo::GetHistoryBackupInfo(log, records));
    EXPECT_EQ(5u, records.size());
}

TEST_F(BackupHistoryQuery, MissingOrEmptyHistory) {
    // The stale entry shows that the list is emptied even when the call fails.
    std::vector<std::wstring> files{L"stale"};
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxBackupInfo::GetHistoryBackupFiles(log, files));
    EXPECT_TRUE(files.empty());
    std::vector<BackupInfoRecord> records;
    // The listing reports a missing folder as ERROR_FILE_NOT_FOUND, while the record query gives
    // ERROR_NO_MORE_ITEMS both here and for the empty folder below.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, QxBackupInfo::GetHistoryBackupInfo(log, records));

    ASSERT_EQ(ERROR_SUCCESS, plat::Fs().CreateDirectory(W(inst.History())));
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, QxBackupInfo::GetHistoryBackupInfo(log, records));
    const FILETIME now = At(2020, 3, 4, 10, 30, 0);
    // FALSE alone does not tell why, so the reason is read from the last error. It is cleared
    // first so that an older value cannot pass for the call's own.
    SetLastError(0);
    EXPECT_FALSE(QxCheckTimeExpireForBackup(&now, 1800, 0));
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, GetLastError());
}

TEST_F(BackupHistoryQuery, UnreadableFilesArePassedOver) {
    ASSERT_EQ(ERROR_SUCCESS, plat::Fs().CreateDirectory(W(inst.History())));
    // By its name this file is a record, but its XML breaks off. The query drops it and still
    // succeeds with the one beside it.
    std::ofstream(inst.History() + "/BackupInfo1.xml") << "<BackupInfo><broken";
    inst.PutHistory("BackupInfo2.xml", Dated(L"2020-01-01", L"00:00:00"), NowTicks());
    std::vector<BackupInfoRecord> records;
    ASSERT_EQ(ERROR_SUCCESS, QxBackupInfo::GetHistoryBackupInfo(log, records));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(L"2020-01-01", records[0].TimeStamp.Date);
}

TEST_F(BackupHistoryQuery, OrderOfRecords) {
    struct Case {
        const wchar_t *dateA, *timeA, *dateB, *timeB;
        bool aNewer;
    };
    // Plain text order would put 05/07/2012 below 12/31/2011 and 9:00:00 above 10:00:00, so these
    // rows need parsed numbers. In the last row a comparison with case would rank "abc" above
    // "ABD", as 'a' is 97 and 'A' is 65. Most pairs also appear swapped, and equal or empty pairs
    // are not newer, as a sort predicate requires.
    const Case cases[] = {
        // Numbers, not texts, are compared.
        {L"2012-5-10", L"", L"2012-05-07", L"", true},
        {L"2012-05-07", L"", L"2012-5-10", L"", false},
        // Month/day/year: the year first.
        {L"05/07/2012", L"", L"12/31/2011", L"", true},
        {L"12/31/2011", L"", L"05/07/2012", L"", false},
        // Empty dates sort last.
        {L"", L"10:00:00", L"2012-05-07", L"", false},
        {L"2012-05-07", L"", L"", L"", true},
        {L"", L"", L"", L"", false},
        // Equal dates: by time, numbers again; empty times last; equal is not newer.
        {L"2012-05-07", L"9:00:00", L"2012-05-07", L"10:00:00", false},
        {L"2012-05-07", L"10:00:01", L"2012-05-07", L"10:00:00", true},
        {L"2012-05-07", L"10:00:00", L"2012-05-07", L"10:00:00", false},
        {L"2012-05-07", L"", L"2012-05-07", L"10:00:00", false},
        {L"2012-05-07", L"10:00:00", L"2012-05-07", L"", true},
        // Texts without separators compare as texts, without case.
        {L"20120507", L"", L"20120506", L"", true},
        {L"2012-05-07", L"1000", L"2012-05-07", L"0959", true},
        {L"abc", L"", L"ABD", L"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(A(c.dateA) + " " + A(c.timeA) + " vs " + A(c.dateB) + " " + A(c.timeB));
        EXPECT_EQ(c.aNewer, IsNewerBackupInfo(Dated(c.dateA, c.timeA), Dated(c.dateB, c.timeB)));
    }
}

TEST_F(BackupHistoryQuery, DateAndTimeTexts) {
    struct DateCase {
        const wchar_t* text;
        WORD y, m, d;
    };
    // A date needs three numeric parts. Two parts, no separators or letters give zeros, while text
    // after the day's digits is ignored: "07T10" gives day 7.
    const DateCase dates[] = {
        {L"2012-05-07", 2012, 5, 7}, {L"05/07/2012", 2012, 5, 7}, {L"2012-5", 0, 0, 0},
        {L"20120507", 0, 0, 0},      {L"x-y-z", 0, 0, 0},         {L"2012-05-07T10", 2012, 5, 7},
    };
    for (const DateCase& c : dates) {
        SCOPED_TRACE(A(c.text));
        // Starting from 9 shows that the zeros of a failed parse are really written.
        WORD y = 9, m = 9, d = 9;
        ParseBackupDate(c.text, y, m, d);
        EXPECT_EQ(c.y, y);
        EXPECT_EQ(c.m, m);
        EXPECT_EQ(c.d, d);
    }
    // Empty text differs from unparsable text: the three values are left as they were.
    WORD y = 9, m = 9, d = 9;
    ParseBackupDate(L"", y, m, d);
    EXPECT_EQ(9, y);
    EXPECT_EQ(9, m);
    EXPECT_EQ(9, d);

    WORD h = 0, mi = 0, s = 0;
    ParseBackupTime(L"10:20:30", h, mi, s);
    EXPECT_EQ(10, h);
    EXPECT_EQ(20, mi);
    EXPECT_EQ(30, s);
}

TEST_F(BackupHistoryQuery, NewestFinishedBackupOfAKind) {
    const uint64_t t = NowTicks();
    // The number n names the file and the GUID, and its parity picks the folder: odd ones lie in
    // the history folder, even ones in "vm". Answers therefore have to come from the whole tree.
    auto put = [&](int n, const wchar_t* date, const wchar_t* time, const wchar_t* status, const wchar_t* type) {
        inst.PutHistory("BackupInfo" + std::to_string(n) + ".xml",
                        MakeRecord(L"{" + std::to_wstring(n) + L"}", date, time, status, type), t, n % 2 ? "" : "vm");
    };
    put(1, L"2012-05-07", L"10:00:00", L"Finished", L"Full");
    // The winner for method 0: 10 May 09:00 beats 10 May 08:00 of {4} and 7 May of {1}. Record {3}
    // is later but crashed. Status and kind are matched without case.
    put(2, L"2012-5-10", L"09:00:00", L"finished", L"FULL");
    put(3, L"2012-06-01", L"00:00:00", L"Crashed", L"Full");
    put(4, L"2012-05-10", L"08:00:00", L"Finished", L"Full");
    put(5, L"2012-07-01", L"00:00:00", L"Finished", L"Incremental");
    put(6, L"2012-07-02", L"00:00:00", L"Finished", L"");
    // The newest record of all, yet no method returns it: its kind is neither a known one nor
    // empty.
    put(7, L"2012-07-03", L"00:00:00", L"Finished", L"Unknown");

    struct Case {
        DWORD method;
        DWORD rc;
        const wchar_t* guid;
    };
    const Case cases[] = {
        {0, ERROR_SUCCESS, L"{2}"},
        {1, ERROR_SUCCESS, L"{5}"},
        {2, ERROR_NOT_FOUND, L""},
        // Any other method matches only an empty BackupType.
        {3, ERROR_SUCCESS, L"{6}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // A fresh record for each case, so that the empty GUID expected after ERROR_NOT_FOUND is
        // not covered by an earlier answer.
        BackupInfoRecord out;
        EXPECT_EQ(c.rc, QxBackupInfo::GetLatestSucceedBackupInfo(log, out, c.method));
        EXPECT_EQ(c.guid, out.BackupDetail.SessGuid);
    }
}

TEST_F(BackupHistoryQuery, ExpiryCheck) {
    inst.PutHistory("BackupInfo1.xml", MakeRecord(L"{a}", L"2020-03-04", L"10:00:00"), NowTicks());
    inst.PutHistory("BackupInfo2.xml", MakeRecord(L"{b}", L"2020-03-03", L"11:00:00"), NowTicks());
    inst.PutHistory("BackupInfo3.xml", MakeRecord(L"{c}", L"2020-03-04", L"10:20:00", L"Crashed"), NowTicks());
    const FILETIME now = At(2020, 3, 4, 10, 30, 0);
    // The newest finished backup, {a}, is 30 minutes or 1800 seconds old. The result is TRUE only
    // when the age is below the given seconds, so 1800 gives FALSE and 1801 TRUE. Had the crashed
    // {c} counted, the age would be 600 and this call would return TRUE.
    EXPECT_FALSE(QxCheckTimeExpireForBackup(&now, 1800, 0));
    EXPECT_TRUE(QxCheckTimeExpireForBackup(&now, 1801, 0));
    // Milliseconds of the given moment do not count.
    const FILETIME later = plat::U64ToFileTime(plat::FileTimeToU64(now) + 9999999);
    // 9999999 units of 100 ns are one short of a full second, so the age is still 1800.
    EXPECT_FALSE(QxCheckTimeExpireForBackup(&later, 1800, 0));

    SetLastError(0);
    // No incremental backup exists, which gives ERROR_NOT_FOUND. An empty history gives
    // ERROR_NO_MORE_ITEMS instead.
    EXPECT_FALSE(QxCheckTimeExpireForBackup(&now, 1800, 1));
    EXPECT_EQ(ERROR_NOT_FOUND, GetLastError());
    SetLastError(0);
    EXPECT_FALSE(QxCheckTimeExpireForBackup(nullptr, 1800, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST_F(BackupHistoryQuery, UnparsableDateCountsFromTheOrigin) {
    inst.PutHistory("BackupInfo1.xml", MakeRecord(L"{a}", L"someday", L"10:00:00", L"Finished", L"Resync"), NowTicks());
    const FILETIME now = At(2020, 3, 4, 10, 30, 0);
    // FILETIME counts units of 100 ns from 1 January 1601, so dividing by ten million gives whole
    // seconds since then.
    const int64_t sinceOrigin = static_cast<int64_t>(plat::FileTimeToU64(now) / 10000000ull);
    EXPECT_FALSE(QxCheckTimeExpireForBackup(&now, 3600, 2));
    // The age equals the seconds since the origin exactly. The valid time 10:00:00 next to the bad
    // date is not added, or the age would be 36000 seconds less and this call would return TRUE.
    EXPECT_FALSE(QxCheckTimeExpireForBackup(&now, sinceOrigin, 2));
    EXPECT_TRUE(QxCheckTimeExpireForBackup(&now, sinceOrigin + 1, 2));
}
