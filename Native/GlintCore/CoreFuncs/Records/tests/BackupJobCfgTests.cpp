// BackupJob.cfg: its 52-byte records byte for byte, the update rules, the
// check of the last job of a kind, and updates from several processes.
#include <gtest/gtest.h>

#include <set>

#include "FaultFs.h"
#include "HistoryTestSupport.h"
#include "Records/BackupHistory.h"

using namespace history_test;

namespace {

// One record built by hand from the file's layout: kind (4), FILETIME (8),
// date text (11 UTF-16 units), time text (9 UTF-16 units).
std::string Fixture(uint32_t kind, const uint8_t (&fileTime)[8], const char* date, const char* time) {
    std::string b;
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((kind >> (8 * i)) & 0xFF));
    b.append(reinterpret_cast<const char*>(fileTime), 8);
    auto text = [&b](const char* s, size_t units) {
        size_t n = 0;
        for (; s[n]; ++n) {
            b.push_back(s[n]);
            b.push_back('\0');
        }
        b.append(2 * (units - n), '\0');
    };
    text(date, 11);
    text(time, 9);
    return b;
}

// 2013-07-04 09:05:01 and 2012-12-31 23:59:59 as FILETIME, little-endian.
constexpr uint8_t kJuly4[8] = {0x80, 0x9c, 0x7e, 0x90, 0x95, 0x78, 0xce, 0x01};
constexpr uint8_t kNewYearsEve[8] = {0x80, 0x69, 0x93, 0xf0, 0xb2, 0xe7, 0xcd, 0x01};
constexpr uint8_t kZero[8] = {};

class BackupJobCfg : public ::testing::Test {
protected:
    void WriteFile(const std::string& bytes) { std::ofstream(inst.JobConfig(), std::ios::binary) << bytes; }
    std::string FileBytes() { return nox_test::ReadHostFile(inst.JobConfig()); }

    InstallFolder inst;
};

}  // namespace

TEST_F(BackupJobCfg, RecordsAreByteExact) {
    QxBackupHistory h;
    EXPECT_EQ(W(inst.Root()) + L"\\Configuration\\BackupJob.cfg", h.JobConfigPath());
    ASSERT_EQ(ERROR_SUCCESS, h.UpdateBackupJobInfo(L"2013-07-04", L"09:05:01", 1));
    EXPECT_EQ(Fixture(1, kJuly4, "2013-07-04", "09:05:01"), FileBytes());

    ASSERT_EQ(ERROR_SUCCESS, h.UpdateBackupJobInfo(L"2012-12-31", L"23:59:59", 0));
    EXPECT_EQ(Fixture(1, kJuly4, "2013-07-04", "09:05:01") + Fixture(0, kNewYearsEve, "2012-12-31", "23:59:59"),
              FileBytes());

    // Kind 1 again: replaced in place, the other kind keeps its position.
    // Leading zeros are neither required nor added.
    ASSERT_EQ(ERROR_SUCCESS, h.UpdateBackupJobInfo(L"2012-12-31", L"23:59:59", 1));
    ASSERT_EQ(ERROR_SUCCESS, h.UpdateBackupJobInfo(L"2013-7-4", L"9:5:1", 1));
    EXPECT_EQ(Fixture(1, kJuly4, "2013-7-4", "9:5:1") + Fixture(0, kNewYearsEve, "2012-12-31", "23:59:59"),
              FileBytes());
}

TEST_F(BackupJobCfg, TimeFieldOfTextsThatAreNoTime) {
    struct Case {
        const wchar_t* date;
        const wchar_t* time;
        std::string expect;
    };
    const Case cases[] = {
        {L"2013-02-30", L"09:05:01", Fixture(2, kZero, "2013-02-30", "09:05:01")},
        {L"", L"", Fixture(2, kZero, "", "")},
        {L"2013/07/04", L"09:05:01", Fixture(2, kZero, "2013/07/04", "09:05:01")},
        {L"2013-07-04", L"25:00:00", Fixture(2, kZero, "2013-07-04", "25:00:00")},
        // Longer texts keep their first characters; the time is built from the whole texts.
        {L"2013-07-04xyz", L"09:05:01.123", Fixture(2, kJuly4, "2013-07-04", "09:05:01")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(A(c.date) + " " + A(c.time));
        std::remove(inst.JobConfig().c_str());
        QxBackupHistory h;
        ASSERT_EQ(ERROR_SUCCESS, h.UpdateBackupJobInfo(c.date, c.time, 2));
        EXPECT_EQ(c.expect, FileBytes());
    }
}

TEST_F(BackupJobCfg, ReadingWholeRecordsOnly) {
    QxBackupHistory h;
    std::vector<BACKUP_JOB_INFO> list;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, h.GetBackupJobInfo(list));

    WriteFile("");
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, h.GetBackupJobInfo(list));
    WriteFile(std::string(51, 'x'));
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, h.GetBackupJobInfo(list));

    // 53 bytes: one record, the last byte ignored.
    WriteFile(Fixture(1, kJuly4, "2013-07-04", "09:05:01") + "z");
    ASSERT_EQ(ERROR_SUCCESS, h.GetBackupJobInfo(list));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(1u, list[0].kind);
    EXPECT_EQ(130174023010000000ull, list[0].Time());
    EXPECT_EQ(L"2013-07-04", plat::FromU16Field(list[0].date, 11));
    EXPECT_EQ(L"09:05:01", plat::FromU16Field(list[0].timeText, 9));

    // The list is appended to.
    ASSERT_EQ(ERROR_SUCCESS, h.GetBackupJobInfo(list));
    EXPECT_EQ(2u, list.size());
}

TEST_F(BackupJobCfg, UpdateOfAnUnreadableFileStartsAFreshOne) {
    for (const std::string& start : {std::string(), std::string(10, 'q')}) {
        WriteFile(start);
        QxBackupHistory h;
        ASSERT_EQ(ERROR_SUCCESS, h.UpdateBackupJobInfo(L"2013-07-04", L"09:05:01", 0));
        EXPECT_EQ(Fixture(0, kJuly4, "2013-07-04", "09:05:01"), FileBytes());
    }
    std::remove(inst.JobConfig().c_str());
    QxBackupHistory h;
    ASSERT_EQ(ERROR_SUCCESS, h.UpdateBackupJobInfo(L"2013-07-04", L"09:05:01", 0));
    EXPECT_EQ(52u, FileBytes().size());
    // An empty list leaves an empty file.
    ASSERT_EQ(ERROR_SUCCESS, h.SaveBackupJobInfo({}));
    EXPECT_EQ(0u, FileBytes().size());
}

TEST_F(BackupJobCfg, FailedSaveLeavesTheOldFile) {
    const std::string before = Fixture(0, kJuly4, "2013-07-04", "09:05:01");
    WriteFile(before);
    nox_test::FaultFs faults;
    nox_test::ScopedFs scoped(faults);
    faults.ShortWrite(1, 20, ERROR_DISK_FULL, L"BackupJob.cfg");
    QxBackupHistory h;
    EXPECT_EQ(ERROR_DISK_FULL, h.UpdateBackupJobInfo(L"2012-12-31", L"23:59:59", 1));
    faults.ClearFaults();
    EXPECT_EQ(before, FileBytes());
}

TEST_F(BackupJobCfg, CrashAtEveryStepLeavesOldOrNewFile) {
    const std::string before = Fixture(0, kJuly4, "2013-07-04", "09:05:01");
    const std::string after = before + Fixture(1, kNewYearsEve, "2012-12-31", "23:59:59");
    for (uint64_t step = 1;; ++step) {
        SCOPED_TRACE(step);
        WriteFile(before);
        nox_test::FaultFs faults;
        faults.SyncEverything();
        bool crashed = false;
        {
            nox_test::ScopedFs scoped(faults);
            faults.CrashAfter(step);
            QxBackupHistory h;
            h.UpdateBackupJobInfo(L"2012-12-31", L"23:59:59", 1);
            crashed = faults.PowerIsCut();
            faults.Recover();
        }
        const std::string bytes = FileBytes();
        EXPECT_TRUE(bytes == before || bytes == after);
        if (!crashed) {
            EXPECT_EQ(after, bytes);
            break;
        }
        ASSERT_LT(step, 100u);
    }
}

TEST_F(BackupJobCfg, CheckJobExistHistory) {
    QxBackupHistory h;
    SetLastError(0);
    const FILETIME now0 = plat::U64ToFileTime(130174023010000000ull);
    EXPECT_FALSE(QxCheckJobExistHistory(&now0, 3600, 1));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());

    ASSERT_EQ(ERROR_SUCCESS, h.UpdateBackupJobInfo(L"2013-07-04", L"09:05:01", 1));
    struct Case {
        int64_t offsetSeconds;  // the given time minus the record's
        uint64_t seconds;
        int32_t kind;
        BOOL expect;
    };
    const Case cases[] = {
        {3599, 3600, 1, TRUE}, {3600, 3600, 1, FALSE}, {0, 1, 1, TRUE},
        {0, 0, 1, FALSE},      {-1, 3600, 1, FALSE},   {100, 0xFFFFFFFFFFFFFFFFull, 1, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offsetSeconds);
        const FILETIME now =
            plat::U64ToFileTime(130174023010000000ull + static_cast<uint64_t>(c.offsetSeconds * 10000000ll));
        EXPECT_EQ(c.expect, QxCheckJobExistHistory(&now, c.seconds, c.kind));
    }
    SetLastError(0);
    EXPECT_FALSE(QxCheckJobExistHistory(&now0, 3600, 0));
    EXPECT_EQ(ERROR_NOT_FOUND, GetLastError());
    EXPECT_FALSE(QxCheckJobExistHistory(nullptr, 3600, 1));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

// Processes updating different kinds at once keep each other's records.
TEST_F(BackupJobCfg, ConcurrentUpdatesLoseNoRecord) {
    constexpr int kRounds = 40;
    std::vector<pid_t> children;
    for (uint32_t kind = 0; kind < 3; ++kind) {
        children.push_back(nox_test::RunInChild([kind]() {
            for (int i = 0; i < kRounds; ++i) {
                QxBackupHistory h;
                const std::wstring date = plat::Format(L"2013-07-%02d", i % 28 + 1);
                if (h.UpdateBackupJobInfo(date, L"09:05:01", kind) != ERROR_SUCCESS) return 1;
                std::vector<BACKUP_JOB_INFO> list;
                if (h.GetBackupJobInfo(list) != ERROR_SUCCESS) return 2;
                bool mine = false;
                for (const BACKUP_JOB_INFO& r : list) mine |= r.kind == kind;
                if (!mine) return 3;
            }
            return 0;
        }));
    }
    for (pid_t c : children) EXPECT_EQ(0, nox_test::WaitChild(c));
    QxBackupHistory h;
    std::vector<BACKUP_JOB_INFO> list;
    ASSERT_EQ(ERROR_SUCCESS, h.GetBackupJobInfo(list));
    ASSERT_EQ(3u, list.size());
    std::set<uint32_t> kinds;
    for (const BACKUP_JOB_INFO& r : list) {
        kinds.insert(r.kind);
        EXPECT_EQ(plat::Format(L"2013-07-%02d", (kRounds - 1) % 28 + 1), plat::FromU16Field(r.date, 11));
    }
    EXPECT_EQ((std::set<uint32_t>{0, 1, 2}), kinds);
}
