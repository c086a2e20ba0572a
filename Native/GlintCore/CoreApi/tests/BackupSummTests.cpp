// The backup summary: counts, filters and per-kind sums over recovery point
// lists, the history's recent jobs, the running session's measure, and a
// chain of two destination folders written by backup jobs, whose sums and
// space figures are checked against the session files, du and statvfs.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "CoreApiBackupSumm.h"
#include "CoreApiJobs.h"
#include "CoreApiTestSupport.h"
#include "CoreFuncsDestinations.h"
#include "Files.h"
#include "Launch/JobLaunch.h"
#include "RecoveryCore.h"
#include "Registry.h"
#include "RestPoints/RestPoint.h"
#include "Summary/BackupSumm.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

using coreapi::CBackupSummEx;

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

RestPointInfo Point(const wchar_t* time, const wchar_t* status, const wchar_t* kind, const wchar_t* data,
                    const wchar_t* catalog = L"0", uint32_t setFlag = 0) {
    return {.backupSetFlag = setFlag,
            .startTime = time,
            .status = status,
            .backupKind = kind,
            .dataSize = data,
            .catalogSize = catalog};
}

struct Summ {
    CBackupSummEx* s = new CBackupSummEx(L"");
    ~Summ() { s->Release(); }
};

BackupInfoFilter Filter(uint32_t status, uint32_t kind, const wchar_t* from = L"", const wchar_t* to = L"") {
    return {.statusMask = status, .kindMask = kind, .fromTime = from, .toTime = to};
}

TEST(BackupSumm, CountsSkipFailedAndDamagedPointsAndFiltersPickTheirKinds) {
    Summ o;
    o.s->RestPoints() = {
        {L"2013-04-30", {Point(L"23:00:00", L"Finished", L"Full", L"10", L"1", 1)}},
        {L"2013-05-01",
         {Point(L"00:00:00", L"Finished", L"Incremental", L"20", L"2", 1),
          Point(L"08:00:00", L"Failed", L"Full", L"40"), Point(L"09:00:00", L"Canceled", L"Resync", L"80", L"4"),
          Point(L"10:00:00", kDamagedSessionStatus, L"Full", L"160", L"8", 1)}},
    };
    EXPECT_EQ(3u, o.s->GetRestPointCount());
    EXPECT_EQ(2u, o.s->GetBackupSetCount());

    struct Case {
        BackupInfoFilter filter;
        std::vector<std::wstring> counts, sizes, latest;
    };
    const uint32_t all = 0x1F, kinds = 0x07;
    const Case cases[] = {
        {Filter(kFilterFailed, kinds), {L"1", L"0", L"0"}, {L"40", L"0", L"0"}, {L"2013-05-01 08:00:00", L"", L""}},
        {Filter(kFilterCanceled, kinds), {L"0", L"0", L"1"}, {L"0", L"0", L"84"}, {L"", L"", L"2013-05-01 09:00:00"}},
        {Filter(0, kinds), {L"0", L"0", L"0"}, {L"0", L"0", L"0"}, {L"", L"", L""}},
        {Filter(all, 0), {L"0", L"0", L"0"}, {L"0", L"0", L"0"}, {L"", L"", L""}},
        {Filter(all, kinds, L"2013-05-01 00:00:00"),
         {L"1", L"1", L"1"},
         {L"40", L"22", L"84"},
         {L"2013-05-01 08:00:00", L"2013-05-01 00:00:00", L"2013-05-01 09:00:00"}},
        {Filter(all, kFilterFull, L"", L"2013-05-01 08:00:00"),
         {L"2", L"0", L"0"},
         {L"51", L"0", L"0"},
         {L"2013-05-01 08:00:00", L"", L""}},
    };
    for (const Case& c : cases) {
        std::vector<BackupTypeSumm> kindsOut;
        EXPECT_EQ(0u, o.s->GetBackupTypeSummByFilter(c.filter, kindsOut));
        ASSERT_EQ(3u, kindsOut.size());
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ((std::vector<std::wstring>{L"Full", L"Incremental", L"Resync"})[i], kindsOut[i].backupKind);
            EXPECT_EQ(c.counts[i], kindsOut[i].count) << c.filter.statusMask << " " << i;
            EXPECT_EQ(c.sizes[i], kindsOut[i].totalSize) << c.filter.statusMask << " " << i;
            EXPECT_EQ(c.latest[i], kindsOut[i].lastTime) << c.filter.statusMask << " " << i;
        }
    }
    // Without a filter: data sizes alone, every point but the damaged one.
    std::vector<BackupTypeSumm> plain;
    EXPECT_EQ(0u, o.s->GetBackupTypeSumm(plain));
    ASSERT_EQ(3u, plain.size());
    EXPECT_EQ((BackupTypeSumm{L"Full", L"2", L"50", L""}), plain[0]);
    EXPECT_EQ((BackupTypeSumm{L"Incremental", L"1", L"20", L""}), plain[1]);
    EXPECT_EQ((BackupTypeSumm{L"Resync", L"1", L"80", L""}), plain[2]);

    // Sizes read from stored text saturate instead of wrapping.
    o.s->RestPoints() = {{L"2013-05-01",
                          {Point(L"01:00:00", L"Finished", L"Full", L"18446744073709551615"),
                           Point(L"02:00:00", L"Finished", L"Full", L"99999999999999999999999")}}};
    plain.clear();
    o.s->GetBackupTypeSumm(plain);
    EXPECT_EQ(L"18446744073709551615", plain[0].totalSize);

    // An empty destination still gives three kinds.
    Summ empty;
    plain.clear();
    empty.s->GetBackupTypeSumm(plain);
    EXPECT_EQ((BackupTypeSumm{L"Resync", L"0", L"0", L""}), plain[2]);
    std::wstring copy = L"x";
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_ENVIRONMENT), empty.s->GetLastSuccessfullCpyTime(copy));
    EXPECT_EQ(L"", copy);
}

TEST(BackupSumm, RecentJobsComeNewestFirstWithTheirCatalogStates) {
    const std::pair<std::pair<const wchar_t*, const wchar_t*>, std::pair<const wchar_t*, const wchar_t*>> order[] = {
        {{L"2013-05-02", L"01:00:00"}, {L"2013-04-30", L"23:00:00"}},
        {{L"05/02/2013", L"01:00:00"}, {L"04/30/2013", L"23:00:00"}},
        {{L"2013-05-02", L"10:00:00"}, {L"2013-05-02", L"9:00:00"}},
        {{L"2013-05-02", L"10:00:00"}, {L"", L"11:00:00"}},
        {{L"2013-05-02", L"10:00:00"}, {L"2013-05-02", L""}},
    };
    for (const auto& [a, b] : order) {
        BackupInfoSumm x, y;
        x.date = a.first, x.time = a.second, y.date = b.first, y.time = b.second;
        EXPECT_TRUE(CBackupSummEx::NewerFirst(x, y)) << plat::ToUtf8(x.date) << " " << plat::ToUtf8(x.time);
        EXPECT_FALSE(CBackupSummEx::NewerFirst(y, x));
    }

    Summ o;
    auto withItems = [](RestPointInfo p, std::vector<std::pair<const wchar_t*, const wchar_t*>> items) {
        for (const auto& [type, path] : items) {
            BackupItemInfo i;
            i.itemType = type;
            i.catalogPath = path;
            p.backupItems.push_back(i);
        }
        return p;
    };
    o.s->History() = {
        {L"2013-05-01",
         {withItems(Point(L"01:00:00", L"Finished", L"Full", L"1", L"1"), {{L"Volume", L"$FAILED$"}}),
          withItems(Point(L"03:00:00", L"Finished", L"Incremental", L"2", L"2"), {{L"Application", L""}}),
          Point(L"02:00:00", L"Failed", L"Incremental", L"4")}},
        {L"2013-05-03",
         {withItems(Point(L"01:00:00", L"Finished", L"Incremental", L"8"), {{L"Volume", L"D:\\x\\$DISABLED$"}}),
          withItems(Point(L"05:00:00", L"Finished", L"Incremental", L"16"), {{L"Volume", L""}})}},
    };
    const BackupInfoFilter all = Filter(0x1F, 0x07);
    std::vector<BackupInfoSumm> jobs;
    ASSERT_EQ(0u, o.s->GetRecentBackupInfo(all, jobs, 3, nullptr));
    ASSERT_EQ(3u, jobs.size());
    EXPECT_EQ(L"05:00:00", jobs[0].time);
    EXPECT_EQ(kCatalogStateNotYet, jobs[0].catalogState);
    EXPECT_EQ(kCatalogStateDisabled, jobs[1].catalogState);
    EXPECT_EQ(L"2013-05-01", jobs[2].date);
    EXPECT_EQ(L"03:00:00", jobs[2].time);
    EXPECT_EQ(kCatalogStatePresent, jobs[2].catalogState);
    EXPECT_EQ(L"4", jobs[2].size);  // data and catalog size
    ASSERT_EQ(0u, o.s->GetRecentBackupInfo(all, jobs, -1, nullptr));
    ASSERT_EQ(5u, jobs.size());
    EXPECT_EQ(kCatalogStateNoItem, jobs[3].catalogState);
    EXPECT_EQ(kCatalogStateFailed, jobs[4].catalogState);  // the stand-in's queue is empty
    ASSERT_EQ(0u, o.s->GetRecentBackupInfo(all, jobs, 0, nullptr));
    EXPECT_TRUE(jobs.empty());
    ASSERT_EQ(0u, o.s->GetRecentBackupInfo(Filter(kFilterFailed, 0x07), jobs, -1, nullptr));
    ASSERT_EQ(1u, jobs.size());
    ASSERT_EQ(0u, o.s->GetBackupInfoSumm(jobs, nullptr));
    ASSERT_EQ(5u, jobs.size());
    EXPECT_EQ(L"16", jobs[0].size);
    EXPECT_EQ(L"", jobs[0].sessionNumber);

    RestPointInfo a = Point(L"01:00:00", L"Finished", L"Full", L"1"), b = a;
    a.copyDate = b.copyDate = L"2013-06-01";
    a.copyTime = L"10:00:00";
    b.copyTime = L"09:00:00";
    RestPointInfo older = a;
    older.copyDate = L"2014-01-01";
    o.s->RestPoints() = {{L"2013-05-01", {older}}, {L"2013-05-03", {b, a}}};
    std::wstring copy;
    ASSERT_EQ(0u, o.s->GetLastSuccessfullCpyTime(copy));
    EXPECT_EQ(L"2013-06-01 10:00:00", copy);
}

// Bytes that du -B1 gives for the files below a host folder (0 when none).
uint64_t DuFiles(const std::string& folder) {
    const std::string command =
        "find '" + folder + "' -type f -print0 2>/dev/null | du -B1 -c --files0-from=- 2>/dev/null | tail -n 1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    unsigned long long bytes = 0;
    if (std::fscanf(pipe, "%llu", &bytes) != 1) bytes = 0;
    ::pclose(pipe);
    return bytes;
}

void SetActiveJob(DWORD session, DWORD method) {
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, coreapi_test::kProductKey + L"\\QxBackupDll"));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(key.get(), L"SessionNumberActiveJobCrashed", session));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(key.get(), L"ActiveJobMethod", method));
}

void WaitForNextSecond() {
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void RunBackup(DWORD id, const std::string& disk, const std::string& dest, bool incremental) {
    WaitForNextSecond();
    std::string bytes = nox_test::ReadHostFile(disk);
    bytes[8192 + id] ^= 0x3C;
    nox_test::WriteHostFile(disk, bytes);
    _QXJOBSCRIPT r = coreapi_test::BackupRecord(id, disk, dest);
    r.usJobMethod = incremental ? 1 : 0;
    ASSERT_EQ(kLaunchStarted, QxBackup(&r));
    coreapi::WaitForWaiters();
}

// The DataSizeKB texts of the folder's sessions by kind, and their number.
void SessionFiles(const std::string& dest, int64_t (&sums)[2], uint32_t& count) {
    std::vector<plat::DirEntry> entries;
    (void)plat::Fs().List(plat::FromUtf8(dest) + L"\\VStore", &entries);
    for (const auto& e : entries) {
        BackupInfoRecord rec;
        if (!e.info.IsDirectory() ||
            ReadBackupInfoXml((plat::FromUtf8(dest) + L"\\VStore\\" + e.name + L"\\BackupInfo.XML").c_str(), &rec))
            continue;
        ++count;
        sums[rec.BackupDetail.BackupType == L"Full" ? 0 : 1] += coreapi::LeadingI64(rec.BackupDetail.DataSizeKB);
    }
}

TEST(BackupSummRoad, AChainOfTwoFoldersSumsAsItsSessionFilesDuAndStatvfsSay) {
    const std::string dir = nox_test::MakeTempFolder("summ");
    const std::string disk = coreapi_test::MakeDisk(dir, 9, 1u << 20);
    const std::string first = dir + "/first", second = dir + "/second";
    RunBackup(801, disk, first, false);
    RunBackup(802, disk, first, true);
    // The second folder continues the chain of the first.
    IQorGlintDev* dev = nullptr;
    ASSERT_EQ(0u, CreateIQorGlintDev(&dev));
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::FromUtf8(second)));
    const NET_CONN_INFO firstInfo = coreapi_test::Conn(first), secondInfo = coreapi_test::Conn(second);
    ASSERT_EQ(0u, dev->InitBackupDev(&secondInfo, &firstInfo, 0));
    dev->Release();
    RunBackup(803, disk, second, false);

    int64_t sums[2] = {0, 0};
    uint32_t sessions = 0;
    SessionFiles(first, sums, sessions);
    SessionFiles(second, sums, sessions);
    ASSERT_EQ(3u, sessions);

    IBackupSumm* summ = nullptr;
    ASSERT_EQ(0u, CreateIBackupSumm(&secondInfo, &summ));
    EXPECT_EQ(sessions, summ->GetRestPointCount());
    std::vector<BackupTypeSumm> kinds;
    summ->GetBackupTypeSumm(kinds);
    ASSERT_EQ(3u, kinds.size());
    EXPECT_EQ(L"2", kinds[0].count);
    EXPECT_EQ(std::to_wstring(sums[0]), kinds[0].totalSize);
    EXPECT_EQ(L"1", kinds[1].count);
    EXPECT_EQ(std::to_wstring(sums[1]), kinds[1].totalSize);

    // Space: the volume's figures, the chain's sessions (both folders lie on one volume).
    std::vector<std::wstring> sameVolume;
    EXPECT_EQ(0u, static_cast<CBackupSummEx*>(summ)->GetBakDestOnSameVol(plat::FromUtf8(second) + L"\\", sameVolume));
    EXPECT_EQ(2u, sameVolume.size());
    for (const NET_CONN_INFO* info : {&secondInfo, static_cast<const NET_CONN_INFO*>(nullptr)}) {
        BackupDevInfo space;
        struct statvfs before {
        }, after{};
        bool bracketed = false;
        for (int round = 0; round < 20 && !bracketed; ++round) {
            ASSERT_EQ(0, ::statvfs(second.c_str(), &before));
            ASSERT_EQ(0u, summ->GetBackupDevInfo(info, space));
            ASSERT_EQ(0, ::statvfs(second.c_str(), &after));
            const uint64_t lo = std::min(before.f_bavail, after.f_bavail) * before.f_frsize;
            const uint64_t hi = std::max(before.f_bavail, after.f_bavail) * before.f_frsize;
            const uint64_t freeBytes = std::stoull(plat::ToUtf8(space.freeSize));
            bracketed = freeBytes >= lo && freeBytes <= hi;  // other writers on the volume move it
        }
        EXPECT_TRUE(bracketed);
        EXPECT_EQ(std::to_wstring(static_cast<uint64_t>(before.f_blocks) * before.f_frsize), space.totalSize);
        EXPECT_EQ(std::to_wstring(sums[0]), space.fullSize);
        EXPECT_EQ(std::to_wstring(sums[1]), space.incrementalSize);
        EXPECT_EQ(L"0", space.resyncSize);
        EXPECT_EQ(L"0", space.catalogSize);
    }

    // A running job's session is measured as du measures its files.
    uint32_t method = 9;
    uint64_t sessionBytes = 1, catalogBytes = 1;
    SetActiveJob(0, 1);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS),
              summ->GetActiveBackupDataSize(plat::FromUtf8(first), &method, &sessionBytes, &catalogBytes));
    EXPECT_EQ(0u, sessionBytes);
    SetActiveJob(2, 1);
    ASSERT_EQ(0u, summ->GetActiveBackupDataSize(plat::FromUtf8(first) + L"\\", &method, &sessionBytes, &catalogBytes));
    EXPECT_EQ(1u, method);
    EXPECT_EQ(DuFiles(first + "/VStore/S0000000002"), sessionBytes);
    EXPECT_GT(sessionBytes, 0u);
    EXPECT_EQ(0u, catalogBytes);
    BackupDevInfo withJob;
    ASSERT_EQ(0u, summ->GetBackupDevInfo(plat::FromUtf8(first), withJob));
    EXPECT_EQ(std::to_wstring(sums[1] + static_cast<int64_t>(sessionBytes)), withJob.incrementalSize);
    SetActiveJob(0, 0);
    summ->Release();

    // A session whose information file is damaged is reported and counted nowhere.
    nox_test::WriteHostFile(first + "/VStore/S0000000002/BackupInfo.XML", "<BackupInfo");
    ASSERT_EQ(0u, CreateIBackupSumm(&secondInfo, &summ));
    EXPECT_EQ(sessions - 1, summ->GetRestPointCount());
    kinds.clear();
    summ->GetBackupTypeSumm(kinds);
    EXPECT_EQ(L"0", kinds[1].count);
    summ->Release();
    IRestorePoint* points = nullptr;
    ASSERT_EQ(0u, CreateIRestorePoint(&secondInfo, &points));
    std::vector<RestPointDay> days;
    points->GetRestorePoints(L"", L"9999-12-31", days, FALSE);
    size_t damaged = 0;
    for (const auto& d : days)
        for (const auto& p : d.points) damaged += p.status == kDamagedSessionStatus;
    EXPECT_EQ(1u, damaged);
    points->Release();

    // Without a destination: the history of the machine.
    std::vector<BackupInfoSumm> jobs;
    const BackupInfoFilter all = Filter(0x1F, 0x07);
    ASSERT_EQ(0u, GetHistoryBackupInfo(&all, jobs, 2));
    EXPECT_EQ(2u, jobs.size());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetHistoryBackupInfo(nullptr, jobs, 2));
}

}  // namespace
