// The backup history files: numbering, retention by count and by age,
// reservation, replacement from an information file, and what concurrent
// writers and crashes leave behind.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "FaultFs.h"
#include "HistoryTestSupport.h"
#include "Records/BackupHistory.h"

using namespace history_test;

namespace {

class BackupHistoryFiles : public ::testing::Test {
protected:
    void SetUp() override { QxBackupHistory::SetCopyRetryWait(0); }

    // Files BackupInfo<first..last>.xml, numbered and timed in order.
    void PutNumbered(int first, int last, const std::string& sub = std::string()) {
        const uint64_t base = NowTicks() - kDay;
        for (int n = first; n <= last; ++n)
            inst.PutHistory("BackupInfo" + std::to_string(n) + ".xml",
                            MakeRecord(L"g" + std::to_wstring(n), L"2020-01-01", L"10:00:00"), base + n * kSecond, sub);
    }
    std::vector<std::string> Names(const std::string& sub = std::string()) { return ListNames(inst.History(sub)); }
    BackupInfoRecord Read(const std::string& name, const std::string& sub = std::string()) {
        BackupInfoRecord r;
        EXPECT_EQ(ERROR_SUCCESS, ReadBackupInfoXml(W(inst.History(sub) + "/" + name).c_str(), &r)) << name;
        return r;
    }

    InstallFolder inst;
};

std::vector<std::string> NumberedNames(std::initializer_list<int> numbers) {
    std::vector<std::string> out;
    for (int n : numbers) out.push_back("BackupInfo" + std::to_string(n) + ".xml");
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(BackupHistoryFiles, EmptyHistoryStartsAtZeroThenOne) {
    const BackupInfoRecord a = MakeRecord(L"{A}", L"2020-01-02", L"03:04:05", L"Active");
    const BackupInfoRecord b = MakeRecord(L"{B}", L"2020-01-03", L"03:04:05", L"Crashed");
    const uint64_t before = NowTicks();
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&a, 0xFFFFFFFFu, 1, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&b, 0xFFFFFFFFu, 1, nullptr));
    EXPECT_EQ(NumberedNames({0, 1}), Names());
    EXPECT_EQ(a, Read("BackupInfo0.xml"));
    EXPECT_EQ(b, Read("BackupInfo1.xml"));
    // The record time is the time of writing.
    const uint64_t t = RecordTime(inst.History() + "/BackupInfo1.xml");
    EXPECT_GE(t + kSecond, before);
    EXPECT_LE(t, NowTicks() + kSecond);
    for (const std::string& n : Names()) {
        const int lint = nox_test::RunXmllint(inst.History() + "/" + n);
        if (lint == nox_test::kXmllintMissing)
            GTEST_SKIP() << "xmllint is not installed (apt-get install libxml2-utils)";
        EXPECT_EQ(0, lint) << n;
    }
}

TEST_F(BackupHistoryFiles, UnnumberedFileCountsAsOne) {
    inst.PutHistory("BackupInfo.xml", MakeRecord(L"{X}", L"2020-01-01", L"00:00:00"), NowTicks());
    const BackupInfoRecord r = MakeRecord(L"{N}", L"2020-01-02", L"00:00:00");
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&r, 0xFFFFFFFFu, 1, nullptr));
    EXPECT_EQ((std::vector<std::string>{"BackupInfo.xml", "BackupInfo2.xml"}), Names());
}

TEST_F(BackupHistoryFiles, CountRetentionOverFilesOneToSeven) {
    struct Case {
        DWORD retention;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {5, NumberedNames({4, 5, 6, 7, 8})},
        {0, NumberedNames({1, 2, 3, 4, 5, 6, 7, 8})},
        {0xFFFFFFFFu, NumberedNames({1, 2, 3, 4, 5, 6, 7, 8})},
        {8, NumberedNames({1, 2, 3, 4, 5, 6, 7, 8})},
        {7, NumberedNames({2, 3, 4, 5, 6, 7, 8})},
        {1, NumberedNames({8})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retention);
        const std::string sub = "count" + std::to_string(c.retention);
        PutNumbered(1, 7, sub);
        const BackupInfoRecord r = MakeRecord(L"{NEW}", L"2020-02-01", L"00:00:00");
        ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&r, c.retention, 1, W(sub).c_str()));
        EXPECT_EQ(c.left, Names(sub));
        EXPECT_EQ(L"{NEW}", Read("BackupInfo8.xml", sub).BackupDetail.SessGuid);
    }
}

TEST_F(BackupHistoryFiles, CountRetentionDeletesTheFilesItCounted) {
    // "BackupInfo.xml" counts as 1 and "BackupInfo007.xml" as 7: the retention
    // removes those very files, not files rebuilt from their numbers.
    const uint64_t t = NowTicks() - kHour;
    inst.PutHistory("BackupInfo.xml", MakeRecord(L"{1}", L"2020-01-01", L"00:00:00"), t);
    inst.PutHistory("BackupInfo3.xml", MakeRecord(L"{3}", L"2020-01-01", L"00:00:00"), t);
    inst.PutHistory("BackupInfo007.xml", MakeRecord(L"{7}", L"2020-01-01", L"00:00:00"), t);
    const BackupInfoRecord r = MakeRecord(L"{8}", L"2020-01-02", L"00:00:00");
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&r, 2, 1, nullptr));
    EXPECT_EQ((std::vector<std::string>{"BackupInfo007.xml", "BackupInfo8.xml"}), Names());
}

TEST_F(BackupHistoryFiles, AgeRetention) {
    const uint64_t now = NowTicks();
    inst.PutHistory("BackupInfo1.xml", MakeRecord(L"{old}", L"2020-01-01", L"00:00:00"), now - 3 * kDay - kSecond);
    inst.PutHistory("BackupInfo2.xml", MakeRecord(L"{young}", L"2020-01-01", L"00:00:00"), now - 2 * kDay - 23 * kHour);
    inst.PutHistory("BackupInfo5.xml", MakeRecord(L"{future}", L"2020-01-01", L"00:00:00"), now + kDay);
    const BackupInfoRecord r = MakeRecord(L"{new}", L"2020-01-02", L"00:00:00");
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&r, 3, 0, nullptr));
    EXPECT_EQ(NumberedNames({2, 5, 6}), Names());

    // Retention 0 days: everything written before is out of date.
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&r, 0, 0, W("zero").c_str()));
    SetRecordTime(inst.History("zero") + "/BackupInfo0.xml", NowTicks() - kSecond);
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&r, 0, 0, W("zero").c_str()));
    EXPECT_EQ(NumberedNames({1}), Names("zero"));
}

TEST_F(BackupHistoryFiles, AgeRetentionAfterEverythingExpiredRestartsAtOne) {
    const uint64_t old = NowTicks() - 10 * kDay;
    for (int n : {1, 2, 3})
        inst.PutHistory("BackupInfo" + std::to_string(n) + ".xml", MakeRecord(L"{o}", L"2020-01-01", L"00:00:00"), old);
    const BackupInfoRecord r = MakeRecord(L"{new}", L"2020-01-02", L"00:00:00");
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&r, 3, 0, nullptr));
    EXPECT_EQ(NumberedNames({1}), Names());
    EXPECT_EQ(L"{new}", Read("BackupInfo1.xml").BackupDetail.SessGuid);
}

TEST_F(BackupHistoryFiles, FailedWriteDeletesNothing) {
    PutNumbered(1, 7);
    nox_test::FaultFs faults;
    nox_test::ScopedFs scoped(faults);
    faults.FailWrites(ERROR_DISK_FULL, L"BackupHistory");
    const BackupInfoRecord r = MakeRecord(L"{NEW}", L"2020-02-01", L"00:00:00");
    EXPECT_EQ(ERROR_DISK_FULL, QxUpdateHistoryBackup(&r, 5, 1, nullptr));
    faults.ClearFaults();
    EXPECT_EQ(NumberedNames({1, 2, 3, 4, 5, 6, 7}), Names());
}

TEST_F(BackupHistoryFiles, CrashAtEveryStepLeavesWholeFilesAndNeverFewer) {
    for (uint64_t step = 1;; ++step) {
        SCOPED_TRACE(step);
        const std::string sub = "crash" + std::to_string(step);
        PutNumbered(1, 7, sub);
        nox_test::FaultFs faults;
        faults.SyncEverything();
        bool crashed = false;
        {
            nox_test::ScopedFs scoped(faults);
            faults.CrashAfter(step);
            const BackupInfoRecord r = MakeRecord(L"{NEW}", L"2020-02-01", L"00:00:00");
            QxUpdateHistoryBackup(&r, 5, 1, W(sub).c_str());
            crashed = faults.PowerIsCut();
            faults.Recover();
        }
        std::vector<std::string> names;
        for (const std::string& n : Names(sub))
            if (n.rfind("BackupInfo", 0) == 0) names.push_back(n);
        const bool written = std::find(names.begin(), names.end(), "BackupInfo8.xml") != names.end();
        if (written) {
            EXPECT_EQ(L"{NEW}", Read("BackupInfo8.xml", sub).BackupDetail.SessGuid);
            // Old files go only after the new one is in place: never fewer than the retention.
            EXPECT_GE(names.size(), 5u);
        } else {
            EXPECT_EQ(NumberedNames({1, 2, 3, 4, 5, 6, 7}), names);
        }
        for (const std::string& n : names) Read(n, sub);
        if (!crashed) {
            EXPECT_EQ(NumberedNames({4, 5, 6, 7, 8}), names);
            break;
        }
        ASSERT_LT(step, 200u);
    }
}

TEST_F(BackupHistoryFiles, TakenNameIsPassedOver) {
    // Something else holds the next name (here a folder, which is no record):
    // the record takes the next free number and nothing is overwritten.
    PutNumbered(1, 2);
    ASSERT_EQ(ERROR_SUCCESS, plat::Fs().CreateDirectory(W(inst.History() + "/BackupInfo3.xml")));
    const BackupInfoRecord r = MakeRecord(L"{NEW}", L"2020-02-01", L"00:00:00");
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&r, 0xFFFFFFFFu, 1, nullptr));
    EXPECT_EQ(NumberedNames({1, 2, 4}), Names());
    EXPECT_TRUE(plat::IsDirectory(W(inst.History() + "/BackupInfo3.xml")));
    EXPECT_EQ(L"{NEW}", Read("BackupInfo4.xml").BackupDetail.SessGuid);
}

TEST_F(BackupHistoryFiles, StaleTemporaryFilesAreNoRecordsAndAreRemoved) {
    PutNumbered(1, 2);
    std::ofstream(inst.History() + "/~HistoryTmp.99999.1.tmp") << "<BackupInfo";
    const BackupInfoRecord r = MakeRecord(L"{NEW}", L"2020-02-01", L"00:00:00");
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&r, 0, 1, nullptr));
    EXPECT_EQ(NumberedNames({1, 2, 3}), Names());
}

TEST_F(BackupHistoryFiles, FinishedRecordsUpdateTheJobConfiguration) {
    struct Case {
        const wchar_t* status;
        const wchar_t* type;
        bool recorded;
        uint32_t kind;
    };
    const Case cases[] = {
        {L"Finished", L"Incremental", true, 1}, {L"FINISHED", L"resync", true, 2}, {L"finished", L"Other", true, 0},
        {L"Crashed", L"Full", false, 0},        {L"Active", L"Full", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(A(c.status) + " " + A(c.type));
        std::remove(inst.JobConfig().c_str());
        const BackupInfoRecord r = MakeRecord(L"{J}", L"2021-06-07", L"08:09:10", c.status, c.type);
        ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&r, 0xFFFFFFFFu, 1, nullptr));
        const std::string bytes = nox_test::ReadHostFile(inst.JobConfig());
        if (!c.recorded) {
            EXPECT_TRUE(bytes.empty());
            continue;
        }
        ASSERT_EQ(52u, bytes.size());
        BACKUP_JOB_INFO info;
        std::memcpy(&info, bytes.data(), 52);
        EXPECT_EQ(c.kind, info.kind);
        EXPECT_EQ(L"2021-06-07", plat::FromU16Field(info.date, 11));
    }
}

TEST_F(BackupHistoryFiles, SubfolderIsOneFolderBelowTheHistory) {
    const BackupInfoRecord r = MakeRecord(L"{VM}", L"2020-02-01", L"00:00:00");
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&r, 0xFFFFFFFFu, 1, L"4237a1b2-vm"));
    EXPECT_EQ(NumberedNames({0}), Names("4237a1b2-vm"));
    for (const wchar_t* bad : {L"..", L"..\\..\\x", L"a\\b", L"a/b", L"C:x"}) {
        SCOPED_TRACE(A(bad));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, QxUpdateHistoryBackup(&r, 0xFFFFFFFFu, 1, bad));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, QxReserveHistoryBackup(L"{VM}", 1, bad));
    }
    EXPECT_FALSE(plat::PathExists(W(inst.Root() + "/x")));
    // An empty subfolder is the machine's own history.
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&r, 0xFFFFFFFFu, 1, L""));
    EXPECT_EQ(NumberedNames({0}), Names());
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxUpdateHistoryBackup(nullptr, 5, 1, nullptr));
}

TEST_F(BackupHistoryFiles, HistoryPathThatIsAFileIsRefused) {
    std::ofstream(inst.History()) << "x";
    const BackupInfoRecord r = MakeRecord(L"{X}", L"2020-02-01", L"00:00:00");
    EXPECT_EQ(10u, QxUpdateHistoryBackup(&r, 5, 1, nullptr));
}

TEST_F(BackupHistoryFiles, MissingInstallPathIsReported) {
    plat::RegKey k;
    ASSERT_EQ(ERROR_SUCCESS, k.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\InstallPath"));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(k.get(), L"Path"));
    const BackupInfoRecord r = MakeRecord(L"{X}", L"2020-02-01", L"00:00:00");
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxUpdateHistoryBackup(&r, 5, 1, nullptr));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxReserveHistoryBackup(L"{X}", 1, nullptr));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxUpdateCatalogInfoHistory(L"{X}", L"/nowhere", nullptr));
}

TEST_F(BackupHistoryFiles, ReserveKeepsFromTheSessionOn) {
    // Times: 1 < 2 < 3 == 4 < 5; file 3 belongs to the session (its GUID in
    // another letter case).
    struct Case {
        DWORD include;
        std::vector<std::string> left;
    };
    const Case cases[] = {{1, NumberedNames({3, 4, 5})}, {0, NumberedNames({5})}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.include);
        const std::string sub = "reserve" + std::to_string(c.include);
        const uint64_t t = NowTicks() - kDay;
        const uint64_t times[] = {t, t + kHour, t + 2 * kHour, t + 2 * kHour, t + 3 * kHour};
        for (int n = 1; n <= 5; ++n)
            inst.PutHistory(
                "BackupInfo" + std::to_string(n) + ".xml",
                MakeRecord(n == 3 ? L"{abc-DEF}" : L"{other" + std::to_wstring(n) + L"}", L"2020-01-01", L"00:00:00"),
                times[n - 1], sub);
        ASSERT_EQ(ERROR_SUCCESS, QxReserveHistoryBackup(L"{ABC-def}", c.include, W(sub).c_str()));
        EXPECT_EQ(c.left, Names(sub));
    }
    EXPECT_EQ(0xFFFFFFFFu, QxReserveHistoryBackup(L"{missing}", 1, W("reserve1").c_str()));
    EXPECT_EQ(10u, QxReserveHistoryBackup(nullptr, 1, nullptr));
    EXPECT_EQ(10u, QxReserveHistoryBackup(L"", 1, nullptr));
    // An empty history has nothing to keep or delete.
    EXPECT_EQ(ERROR_SUCCESS, QxReserveHistoryBackup(L"{x}", 1, W("empty").c_str()));
}

TEST_F(BackupHistoryFiles, CatalogUpdateReplacesEveryCopyAndKeepsItsOwnFields) {
    const uint64_t t1 = NowTicks() - 5 * kDay, t2 = NowTicks() - 2 * kDay, t3 = NowTicks() - kDay;
    BackupInfoRecord first = MakeRecord(L"{S1}", L"2020-01-01", L"01:00:00", L"Crashed", L"Incremental");
    first.BackupDetail.BMRFlag = 0;
    BackupInfoRecord second = MakeRecord(L"{s1}", L"2020-01-01", L"02:00:00", L"Finished", L"Resync");
    second.BackupDetail.BMRFlag = 7;
    const BackupInfoRecord other = MakeRecord(L"{S2}", L"2020-01-01", L"03:00:00");
    inst.PutHistory("BackupInfo1.xml", first, t1);
    inst.PutHistory("BackupInfo2.xml", second, t2);
    inst.PutHistory("BackupInfo3.xml", other, t3);

    BackupInfoRecord current = MakeRecord(L"{S1}", L"2020-01-01", L"02:00:00", L"Finished", L"Full");
    current.BackupDetail.BMRFlag = 1;
    current.BackupDetail.RootItems[0].CatalogFile.clear();
    current.BackupDetail.BackupSetFlag = 1;
    const std::string source = inst.Root() + "/BackupInfo.XML";
    ASSERT_EQ(ERROR_SUCCESS, WriteBackupInfoXml(&current, W(source).c_str()));

    ASSERT_EQ(ERROR_SUCCESS, QxUpdateCatalogInfoHistory(L"{S1}", W(source), nullptr));
    BackupInfoRecord expect1 = current, expect2 = current;
    expect1.BackupDetail.BackupType = L"Incremental";
    expect1.BackupDetail.BMRFlag = 0;
    expect2.BackupDetail.BackupType = L"Resync";
    expect2.BackupDetail.BMRFlag = 7;
    EXPECT_EQ(expect1, Read("BackupInfo1.xml"));
    EXPECT_EQ(expect2, Read("BackupInfo2.xml"));
    EXPECT_EQ(other, Read("BackupInfo3.xml"));
    EXPECT_EQ(t1, RecordTime(inst.History() + "/BackupInfo1.xml"));
    EXPECT_EQ(t2, RecordTime(inst.History() + "/BackupInfo2.xml"));
    EXPECT_EQ(NumberedNames({1, 2, 3}), Names());
    for (const std::string& n : Names()) {
        const int lint = nox_test::RunXmllint(inst.History() + "/" + n);
        if (lint == nox_test::kXmllintMissing) GTEST_SKIP() << "xmllint is not installed";
        EXPECT_EQ(0, lint) << n;
    }
}

TEST_F(BackupHistoryFiles, CatalogUpdateThatCannotCopyKeepsTheHistoryFile) {
    const BackupInfoRecord r = MakeRecord(L"{S1}", L"2020-01-01", L"01:00:00");
    inst.PutHistory("BackupInfo1.xml", r, NowTicks() - kDay);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxUpdateCatalogInfoHistory(L"{S1}", W(inst.Root() + "/missing.XML"), nullptr));
    EXPECT_EQ(r, Read("BackupInfo1.xml"));
    EXPECT_EQ(NumberedNames({1}), Names());

    // A history folder without history files is reported.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, QxUpdateCatalogInfoHistory(L"{S1}", W(inst.Root() + "/x"), L"novm\\"));
}

// Several processes write records at once: every record gets a number of its
// own and no file is lost.
TEST_F(BackupHistoryFiles, ConcurrentWritersNeverShareANumber) {
    constexpr int kProcesses = 4, kRecords = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(nox_test::RunInChild([p]() {
            for (int i = 0; i < kRecords; ++i) {
                const BackupInfoRecord r = MakeRecord(L"{" + std::to_wstring(p) + L"-" + std::to_wstring(i) + L"}",
                                                      L"2020-01-01", L"00:00:00");
                if (QxUpdateHistoryBackup(&r, 0xFFFFFFFFu, 1, nullptr) != ERROR_SUCCESS) return 1;
            }
            return 0;
        }));
    }
    for (pid_t c : children) EXPECT_EQ(0, nox_test::WaitChild(c));
    const std::vector<std::string> names = Names();
    ASSERT_EQ(static_cast<size_t>(kProcesses * kRecords), names.size());
    std::set<std::wstring> guids;
    for (const std::string& n : names) guids.insert(Read(n).BackupDetail.SessGuid);
    EXPECT_EQ(static_cast<size_t>(kProcesses * kRecords), guids.size());
}

// Two processes replace one history file again and again while a third reads
// it: every read finds a whole record, and the file ends as the last update
// left it, with its own time.
TEST_F(BackupHistoryFiles, ConcurrentReplacementsNeverTearTheFile) {
    const uint64_t created = NowTicks() - kDay;
    inst.PutHistory("BackupInfo1.xml", MakeRecord(L"{S}", L"2020-01-01", L"00:00:00", L"Finished", L"Full"), created);
    std::vector<std::string> sources;
    for (int p = 0; p < 2; ++p) {
        BackupInfoRecord r = MakeRecord(L"{S}", L"2020-01-01", L"00:00:00", L"Finished", L"Incremental");
        r.BackupName = L"writer" + std::to_wstring(p);
        for (int i = 0; i < 20; ++i) r.BackupDetail.RootItems.push_back(r.BackupDetail.RootItems[0]);
        sources.push_back(inst.Root() + "/source" + std::to_string(p) + ".XML");
        ASSERT_EQ(ERROR_SUCCESS, WriteBackupInfoXml(&r, W(sources.back()).c_str()));
    }
    const std::string target = inst.History() + "/BackupInfo1.xml";
    constexpr int kRounds = 25;
    std::vector<pid_t> writers;
    for (int p = 0; p < 2; ++p) {
        const std::string source = sources[p];
        writers.push_back(nox_test::RunInChild([source]() {
            for (int i = 0; i < kRounds; ++i)
                if (QxUpdateCatalogInfoHistory(L"{S}", W(source), nullptr) != ERROR_SUCCESS) return 1;
            return 0;
        }));
    }
    const pid_t reader = nox_test::RunInChild([target]() {
        for (int i = 0; i < 300; ++i) {
            BackupInfoRecord r;
            if (ReadBackupInfoXml(W(target).c_str(), &r) != ERROR_SUCCESS) return 2;
            if (r.BackupDetail.SessGuid != L"{S}" || r.BackupDetail.BackupType != L"Full") return 3;
        }
        return 0;
    });
    for (pid_t w : writers) EXPECT_EQ(0, nox_test::WaitChild(w));
    EXPECT_EQ(0, nox_test::WaitChild(reader));
    const BackupInfoRecord last = Read("BackupInfo1.xml");
    EXPECT_TRUE(last.BackupName == L"writer0" || last.BackupName == L"writer1");
    EXPECT_EQ(21u, last.BackupDetail.RootItems.size());
    EXPECT_EQ(created, RecordTime(target));
    EXPECT_EQ(NumberedNames({1}), Names());
}

// A record that reaches the history also reaches the backup-information sync
// cache, once its full-sync mark exists, with the history subfolder.
TEST_F(BackupHistoryFiles, NewRecordsReachTheSyncCache) {
    const BackupInfoRecord before = MakeRecord(L"{BEFORE-MARK}", L"2020-02-01", L"00:00:00");
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&before, 0xFFFFFFFFu, 1, nullptr));
    const std::string dataSync = inst.Root() + "/DataSync";
    EXPECT_FALSE(plat::PathExists(W(dataSync + "/data_sync_cache.xml")));

    std::ofstream(dataSync + "/backupJobFullSyncFinished.mark") << "";
    const BackupInfoRecord a = MakeRecord(L"{AFTER-MARK-1}", L"2020-02-02", L"00:00:00");
    const BackupInfoRecord b = MakeRecord(L"{AFTER-MARK-2}", L"2020-02-03", L"00:00:00");
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&a, 0xFFFFFFFFu, 1, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryBackup(&b, 0xFFFFFFFFu, 1, L"vm-7"));
    const std::string cache = nox_test::ReadHostFile(dataSync + "/data_sync_cache.xml");
    EXPECT_EQ(std::string::npos, cache.find("{BEFORE-MARK}"));
    EXPECT_NE(std::string::npos, cache.find("{AFTER-MARK-1}"));
    EXPECT_NE(std::string::npos, cache.find("{AFTER-MARK-2}"));
    EXPECT_NE(std::string::npos, cache.find("SubFolder=\"vm-7\""));
    const int lint = nox_test::RunXmllint(dataSync + "/data_sync_cache.xml");
    if (lint == nox_test::kXmllintMissing) GTEST_SKIP() << "xmllint is not installed";
    EXPECT_EQ(0, lint);
}
