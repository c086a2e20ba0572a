// Recovery points: the date-time texts of the list, the list made from a
// backup information tree, the history's points, and a destination written by
// real backup jobs (full, incrementals, retention) read back through the
// recovery point object, the sub-session size and the destination test.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "CoreApiJobs.h"
#include "CoreApiRestPoints.h"
#include "CoreApiTestSupport.h"
#include "CoreFuncsDestinations.h"
#include "Files.h"
#include "Launch/JobLaunch.h"
#include "RecoveryCore.h"
#include "RestPoints/RestPoint.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

using coreapi::CompareDateTime;
using coreapi::CRestPoint;

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

std::wstring Install() { return plat::FromUtf8(coreapi_test::InstallEnvironment::install); }

TEST(RestPointTexts, DatesAndTimesCompareAsTheListReadsThem) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        int expected;
    };
    const Case cases[] = {
        {L"", L"", 0},
        {L"", L"2013-05-01", -1},
        {L"2013-05-01", L"", 1},
        {L"05/03/2013", L"2013-05-03", 0},
        {L"2013-05-03", L"2013-05-03 12:00:00", 0},  // a date alone equals every time of its day
        {L"2013-05-01 21:30:00", L"2013-05-01 09:00:00", 1},
        {L"2013-05-01 08:00:00", L"2013-05-01 09:00:00", -1},
        {L"2013-05-01   08:00:00 ", L" 2013-05-01 08:00:00", 0},
        {L"2013-05-03 12:00:00", L"2013-05-03 23:59:59", -1},
        {L"2014-01-01 00:00:00", L"2013-12-31 23:59:59", 1},
        {L"12/31/2013 23:59:59", L"2014-01-01 00:00:00", -1},
        {L"2013-05", L"1999-01-01", -1},                 // without a second separator the date reads as zeros
        {L"99999999999-01-01", L"4294967295-01-01", 0},  // a year too large saturates
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, CompareDateTime(c.a, c.b)) << plat::ToUtf8(c.a) << " | " << plat::ToUtf8(c.b);
}

TEST(RestPointTexts, ReferencesNameTheirSessionAndStoredNumbersSaturate) {
    const std::pair<const wchar_t*, uint32_t> refs[] = {
        {L"D:\\dest\\VStore\\S0000000012", 12},
        {L"D:\\dest\\VStore\\S0000000012\\", 12},
        {L"S0000000012", 12},
        {L"12", 2},
        {L"VStore/S0000000003/", 0} /* slashes are no folder separators here */,
        {L"", 0},
        {L"S99999999999", 0xFFFFFFFFu},
    };
    for (const auto& [ref, n] : refs) EXPECT_EQ(n, coreapi::SessionNumberOfReference(ref)) << plat::ToUtf8(ref);
    EXPECT_EQ(0xFFFFFFFFu, coreapi::LeadingU32(L"123456789012345"));
    EXPECT_EQ(INT64_MAX, coreapi::LeadingI64(L"99999999999999999999999"));
    EXPECT_EQ(INT64_MIN, coreapi::LeadingI64(L"-99999999999999999999999"));
    EXPECT_EQ(-42, coreapi::LeadingI64(L"-42kb"));
    const std::pair<const wchar_t*, bool> names[] = {
        {L"BackupInfo1.xml", true},      {L"BACKUPINFO2.XML", true},     {L"BackupInfo.xml", false},
        {L"BackupInfo3.xml.bak", false}, {L"BackupInfo.xml.xml", false}, {L"XBackupInfo1.xml", false},
    };
    for (const auto& [name, ok] : names) EXPECT_EQ(ok, coreapi::IsHistoryFileName(name)) << plat::ToUtf8(name);
}

BackupInfoDbItem Item(uint32_t h, uint32_t m, uint32_t s, const wchar_t* number, uint32_t status, uint32_t kind) {
    BackupInfoDbItem i;
    i.Hour = h, i.Minute = m, i.Second = s;
    i.SessionNumber = number;
    i.RelativeSessionPath = std::wstring(L"VStore\\S000000000") + number;
    i.SessionGuid = std::wstring(L"{GUID-") + number + L"}";
    i.JobStatus = status;
    i.BackupKind = kind;
    i.CatalogState = 1;
    i.DataSize = L"100";
    return i;
}

// Points on 2013-05-01 at 08:00:00 and 21:30:00 and on 2013-05-03 at 12:00:00,
// filed in ascending order as the database keeps them.
BackupInfoDb Tree() {
    BackupInfoDb db;
    BackupInfoDbDay first{1, {Item(8, 0, 0, L"1", 2, 0), Item(21, 30, 0, L"2", 7, 1)}};
    first.Items[0].CatalogState = 0;  // a failed catalog; the stand-in's queue is empty
    BackupInfoDbItem& copied = first.Items[0];
    copied.CopyYear = 2013, copied.CopyMonth = 5, copied.CopyDay = 2;
    copied.CopyHour = 7, copied.CopyMinute = 8, copied.CopySecond = 9;
    copied.VersionMajor = 2, copied.VersionMinor = 1;
    copied.EncryptType = L"AES256";
    copied.EncryptPasswordHash = L"hash-1";
    BackupInfoDbDay third{3, {Item(12, 0, 0, L"3", 4, 9)}};
    third.Items[0].ShownYear = 0;
    db.Years.push_back({2013, {{5, {first, third}}}});
    return db;
}

struct Points {
    CRestPoint* p = new CRestPoint;
    ~Points() { p->Release(); }
};

TEST(RestPointList, DaysAndPointsComeNewestFirstAndRangesPickTheirPoints) {
    Points o;
    BackupInfoDb tree = Tree();
    CRestPoint::SortNewestFirst(tree);
    o.p->InfoDb2RestPoints(tree);
    const auto& days = o.p->Days();
    ASSERT_EQ(2u, days.size());
    EXPECT_EQ(L"2013-05-03", days[0].date);
    EXPECT_EQ(L"2013-05-01", days[1].date);
    ASSERT_EQ(2u, days[1].points.size());
    EXPECT_EQ(L"21:30:00", days[1].points[0].startTime);
    EXPECT_EQ(L"08:00:00", days[1].points[1].startTime);
    // Numbers without a text leave it empty; a copy year of 0 leaves no copy time.
    EXPECT_EQ(L"", days[1].points[0].status);
    EXPECT_EQ(L"Incremental", days[1].points[0].backupKind);
    EXPECT_EQ(L"Finished", days[1].points[1].status);
    EXPECT_EQ(kCatalogStateFailed, days[1].points[1].catalogState);
    EXPECT_EQ(L"Canceled", days[0].points[0].status);
    EXPECT_EQ(L"", days[0].points[0].backupKind);
    EXPECT_EQ(L"", days[0].points[0].copyDate);
    EXPECT_EQ(L"", days[0].points[0].copyTime);
    EXPECT_TRUE(o.p->HasRestorePoints());
    // A copied, encrypted session of format 2.1 shows all of it.
    const RestPointInfo& copied = days[1].points[1];
    EXPECT_EQ(L"2013-05-02", copied.copyDate);
    EXPECT_EQ(L"07:08:09", copied.copyTime);
    EXPECT_EQ(2u, copied.versionMajor);
    EXPECT_EQ(1u, copied.versionMinor);
    EXPECT_EQ(L"AES256", copied.encryptType);
    EXPECT_EQ(L"hash-1", copied.encryptPasswordHash);

    struct Range {
        const wchar_t* from;
        const wchar_t* to;
        std::vector<std::wstring> sessions;
    };
    const Range ranges[] = {
        {L"2013-05-01 09:00:00", L"2013-05-03 23:59:59", {L"3", L"2"}},
        {L"", L"2013-05-02", {L"2", L"1"}},
        {L"", L"", {}},  // every point is later than an empty end
        {L"05/01/2013", L"05/01/2013", {L"2", L"1"}},
    };
    for (const Range& r : ranges) {
        std::vector<RestPointDay> out;
        EXPECT_EQ(0u, o.p->GetRestorePoints(r.from, r.to, out, FALSE));
        std::vector<std::wstring> got;
        for (const auto& d : out)
            for (const auto& pt : d.points) got.push_back(pt.sessionNumber);
        EXPECT_EQ(r.sessions, got) << plat::ToUtf8(r.from) << " .. " << plat::ToUtf8(r.to);
    }

    RestPointDay day;
    day.date = L"unchanged";
    EXPECT_EQ(0u, o.p->GetRestorePointsByDate(L"2013-05-02", day));
    EXPECT_EQ(L"unchanged", day.date);
    EXPECT_EQ(0u, o.p->GetRestorePointsByDate(L"05/03/2013", day));
    EXPECT_EQ(days[0], day);

    std::vector<RestPointDay> merged(1);
    merged[0].date = L"2013-05-03";
    merged[0].points.resize(1);
    EXPECT_EQ(0u, o.p->MergeRestorePoints(merged));
    ASSERT_EQ(2u, merged.size());
    EXPECT_EQ(2u, merged[0].points.size());
    EXPECT_EQ(days[0].points[0], merged[0].points[1]);
    EXPECT_EQ(days[1], merged[1]);
}

TEST(RestPointList, CatalogFilesDecideThePresentState) {
    const std::wstring dir = plat::FromUtf8(nox_test::MakeTempFolder("cat"));
    RestPointInfo p;
    p.catalogState = kCatalogStatePresent;
    EXPECT_EQ(kCatalogStatePresent, CRestPoint::CheckCatalogFiles(p));  // no items
    BackupItemInfo item;
    item.catalogPath = dir + L"\\vol1.cat";
    p.backupItems.push_back(item);
    EXPECT_EQ(kCatalogStateNotYet, CRestPoint::CheckCatalogFiles(p));
    for (const wchar_t* ext : {L".cat", L".abd", L".abf"})
        ASSERT_EQ(0u, plat::WriteFileAtomic(dir + L"\\vol1" + ext, "x"));
    EXPECT_EQ(kCatalogStatePresent, CRestPoint::CheckCatalogFiles(p));
    p.backupItems[0].catalogPath = dir + L"\\novol";
    EXPECT_EQ(kCatalogStateNotYet, CRestPoint::CheckCatalogFiles(p));
    p.backupItems[0].skipCatalogCheck = 1;
    EXPECT_EQ(kCatalogStatePresent, CRestPoint::CheckCatalogFiles(p));
    p.catalogState = kCatalogStateFailed;
    EXPECT_EQ(kCatalogStateFailed, CRestPoint::CheckCatalogFiles(p));
    // The stand-in catalog reader opens no catalog: no replica.
    Points o;
    EXPECT_EQ(0u, o.p->ContainsWriter(dir + L"\\vol1.cat"));
}

BackupInfoRecord HistoryRecord(const wchar_t* date, const wchar_t* version, const wchar_t* id) {
    BackupInfoRecord r;
    r.Version = version;
    r.BackupName = L"history";
    r.TimeStamp.Date = date;
    r.TimeStamp.Time = L"10:00:00";
    r.BackupStatus.Status = L"Finished";
    r.BackupDetail.ID = id;
    r.BackupDetail.SessGuid = std::wstring(L"{H") + id + L"}";
    r.BackupDetail.BackupType = L"Full";
    BackupInfoRootItem app;
    app.Type = L"Application";
    app.CatalogFile = L"app.cat";
    BackupInfoRootItem vol;
    vol.Type = L"Volume";
    vol.CatalogFile = L"\\S0000000001\\vol1.cat";
    r.BackupDetail.RootItems = {app, vol};
    return r;
}

TEST(HistoryPoints, OnlyHistoryFilesAreReadAndDaysGatherTheirPoints) {
    const std::wstring vm = L"vm-5a1e";
    const std::wstring folder = Install() + L"\\BackupHistory\\" + vm;
    ASSERT_EQ(0u, plat::CreateDirectoryTree(folder + L"\\BackupInfo4.xml"));
    const BackupInfoRecord first = HistoryRecord(L"2013-05-03", L"3.0", L"1");
    ASSERT_EQ(0u, WriteBackupInfoXml(&first, (folder + L"\\BackupInfo1.xml").c_str()));
    BackupInfoRecord second = HistoryRecord(L"2013-05-03", L"3", L"2");
    second.BackupDetail.RootItems[1].CatalogFile.clear();
    ASSERT_EQ(0u, WriteBackupInfoXml(&second, (folder + L"\\BACKUPINFO2.XML").c_str()));
    ASSERT_EQ(0u, WriteBackupInfoXml(&second, (folder + L"\\BackupInfo.xml").c_str()));
    ASSERT_EQ(0u, WriteBackupInfoXml(&second, (folder + L"\\BackupInfo3.xml.bak").c_str()));
    BackupInfoRecord other = HistoryRecord(L"05/03/2013", L"2.1", L"5");
    other.BackupDetail.RootItems.resize(1);  // only an application
    ASSERT_EQ(0u, WriteBackupInfoXml(&other, (folder + L"\\BackupInfo5.xml").c_str()));
    ASSERT_EQ(0u, plat::WriteFileAtomic(folder + L"\\BackupInfo6.xml", "not a history file"));

    Points o;
    o.p->SetDestPath(L"D:\\dest");
    std::vector<RestPointDay> days;
    ASSERT_EQ(0u, o.p->GetHistoryRestorePoints(days, vm.c_str()));
    ASSERT_EQ(2u, days.size());
    const RestPointDay& same = days[0].date == L"2013-05-03" ? days[0] : days[1];
    const RestPointDay& alone = days[0].date == L"2013-05-03" ? days[1] : days[0];
    ASSERT_EQ(2u, same.points.size());
    ASSERT_EQ(1u, alone.points.size());
    EXPECT_EQ(L"05/03/2013", alone.date);
    for (const RestPointInfo& p : same.points) {
        if (p.sessionNumber == L"1") {
            EXPECT_EQ(3u, p.versionMajor);
            EXPECT_EQ(0u, p.versionMinor);
            EXPECT_EQ(kCatalogStatePresent, p.catalogState);
            EXPECT_EQ(L"D:\\dest\\Catalog\\app.cat", p.backupItems[0].catalogPath);
            EXPECT_EQ(L"D:\\dest\\Catalog\\S0000000001\\vol1.cat", p.backupItems[1].catalogPath);
        } else {
            EXPECT_EQ(L"2", p.sessionNumber);
            EXPECT_EQ(3u, p.versionMajor);
            EXPECT_EQ(3u, p.versionMinor);
            EXPECT_EQ(kCatalogStateNotYet, p.catalogState);
        }
        EXPECT_EQ(L"10:00:00", p.startTime);
        EXPECT_EQ(L"Finished", p.status);
    }
    EXPECT_EQ(kCatalogStateNoItem, alone.points[0].catalogState);

    std::vector<RestPointDay> none;
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), o.p->GetHistoryRestorePoints(none, L"vm-missing"));
    // A virtual machine name never reaches outside the history folder.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), o.p->GetHistoryRestorePoints(none, L"..\\..\\etc"));
    EXPECT_TRUE(none.empty());
}

// ---- A destination written by backup jobs ----------------------------------------------------------

void WaitForNextSecond() {
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The sessions with an information file in the destination's VStore folder.
std::vector<uint32_t> KeptSessions(const std::string& dest) {
    std::vector<uint32_t> out;
    std::vector<plat::DirEntry> entries;
    (void)plat::Fs().List(plat::FromUtf8(dest) + L"\\VStore", &entries);
    for (const auto& e : entries)
        if (e.info.IsDirectory() &&
            plat::PathExists(plat::FromUtf8(dest) + L"\\VStore\\" + e.name + L"\\BackupInfo.XML"))
            out.push_back(coreapi::LeadingU32(e.name, 1));
    std::sort(out.begin(), out.end());
    return out;
}

class RestPointRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = nox_test::MakeTempFolder("points");
        dest_ = dir_ + "/dest";
        const std::string disk = coreapi_test::MakeDisk(dir_, 5, 2u << 20);
        // A full backup, an incremental one and one that keeps two recovery points.
        for (uint32_t i = 0; i < 3; ++i) {
            if (i) {
                WaitForNextSecond();
                std::string bytes = nox_test::ReadHostFile(disk);
                bytes[4096 * i] ^= 0x5A;
                nox_test::WriteHostFile(disk, bytes);
            }
            _QXJOBSCRIPT r = coreapi_test::BackupRecord(700 + i, disk, dest_);
            r.usJobMethod = i ? 1 : 0;
            r.usRestPoint = i == 2 ? 2 : 0;
            ASSERT_EQ(kLaunchStarted, QxBackup(&r));
            coreapi::WaitForWaiters();
        }
    }
    static inline std::string dir_, dest_;
};

TEST_F(RestPointRoad, TheListHoldsEveryKeptSessionAsItsInformationFileDescribesIt) {
    const std::vector<uint32_t> kept = KeptSessions(dest_);
    ASSERT_EQ(2u, kept.size());
    const NET_CONN_INFO info = coreapi_test::Conn(dest_);
    IRestorePoint* points = nullptr;
    ASSERT_EQ(0u, CreateIRestorePoint(&info, &points));
    std::vector<RestPointDay> days;
    ASSERT_EQ(0u, points->GetRestorePoints(L"", L"9999-12-31 23:59:59", days, TRUE));
    std::set<uint32_t> listed;
    std::wstring previous;
    for (const RestPointDay& day : days) {
        for (const RestPointInfo& p : day.points) {
            const std::wstring when = day.date + L" " + p.startTime;
            if (!previous.empty()) {
                EXPECT_LT(CompareDateTime(when, previous), 0) << "newest first";
            }
            previous = when;
            const uint32_t n = coreapi::LeadingU32(p.sessionNumber);
            EXPECT_TRUE(listed.insert(n).second);
            std::wstring folder;
            ASSERT_EQ(0u, points->GetRestorePointPath(p.sessionSubPath, folder));
            EXPECT_EQ(plat::FromUtf8(dest_) + plat::Format(L"\\VStore\\S%010u", n), folder);
            BackupInfoRecord rec;
            ASSERT_EQ(0u, ReadBackupInfoXml((folder + L"\\BackupInfo.XML").c_str(), &rec));
            EXPECT_EQ(rec.TimeStamp.Date, day.date);
            EXPECT_EQ(rec.TimeStamp.Time, p.startTime);
            EXPECT_EQ(rec.BackupDetail.SessGuid, p.sessionGuid);
            EXPECT_EQ(rec.BackupDetail.DataSizeKB, p.dataSize);
            EXPECT_EQ(rec.BackupDetail.CatalogSizeB, p.catalogSize);
            EXPECT_EQ(rec.BackupDetail.BackupType, p.backupKind);
            EXPECT_EQ(rec.BackupStatus.Status, p.status);
            EXPECT_EQ(rec.BackupName, p.comment);
            ASSERT_EQ(rec.BackupDetail.RootItems.size(), p.backupItems.size());
            for (size_t i = 0; i < p.backupItems.size(); ++i) {
                const BackupInfoRootItem& root = rec.BackupDetail.RootItems[i];
                EXPECT_EQ(root.Type, p.backupItems[i].itemType);
                EXPECT_EQ(root.DisplayName, p.backupItems[i].displayName);
                EXPECT_EQ(root.VolumeDataSizeB, p.backupItems[i].volumeDataSize);
                EXPECT_EQ(plat::FromUtf8(dest_) + L"\\Catalog\\", p.backupItems[i].catalogPath);
                int64_t size = -1;
                const DWORD sub = coreapi::LeadingU32(root.SubSessNo);
                ASSERT_TRUE(QxGetSubSessSize(plat::FromUtf8(dest_).c_str(), n, sub, &size)) << GetLastError();
                EXPECT_EQ(coreapi::LeadingI64(root.VolumeDataSizeB), size);
                size = -1;
                ASSERT_TRUE(QxGetSubSessSize((plat::FromUtf8(dest_) + L"\\").c_str(), n, sub, &size));
                EXPECT_EQ(coreapi::LeadingI64(root.VolumeDataSizeB), size);
                EXPECT_FALSE(QxGetSubSessSize(plat::FromUtf8(dest_).c_str(), n, sub + 1, &size));
                EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
                EXPECT_EQ(0, size);
            }
        }
    }
    EXPECT_EQ(std::set<uint32_t>(kept.begin(), kept.end()), listed);

    // The history holds the job's own records: each kept session's, with its time.
    std::vector<RestPointDay> history;
    ASSERT_EQ(0u, points->GetHistoryRestorePoints(history, nullptr));
    std::set<std::wstring> historyGuids;
    for (const RestPointDay& day : history)
        for (const RestPointInfo& p : day.points) {
            historyGuids.insert(p.sessionGuid);
            for (const RestPointDay& d : days)
                for (const RestPointInfo& q : d.points)
                    if (q.sessionGuid == p.sessionGuid) {
                        EXPECT_EQ(d.date, day.date);
                        EXPECT_EQ(q.startTime, p.startTime);
                        EXPECT_EQ(q.status, p.status);
                    }
        }
    for (const RestPointDay& d : days)
        for (const RestPointInfo& q : d.points) EXPECT_EQ(1u, historyGuids.count(q.sessionGuid));

    uint64_t catalogBytes = 0;
    EXPECT_NE(0u, points->GetCatalogFileSize(&catalogBytes));  // no Catalog folder
    points->Release();

    EXPECT_EQ(0u, QxCheckDestContainRecoverPoint(&info));
}

TEST_F(RestPointRoad, QuestionsWithoutAnAnswerFailAsTheyShould) {
    int64_t size = 0;
    EXPECT_FALSE(QxGetSubSessSize(plat::FromUtf8(dest_).c_str(), 1, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(QxGetSubSessSize(L"", 1, 0, &size));
    EXPECT_FALSE(QxGetSubSessSize(plat::FromUtf8(dest_).c_str(), 999, 0, &size));

    const std::string plain = nox_test::MakeTempFolder("plain");
    const NET_CONN_INFO plainInfo = coreapi_test::Conn(plain);
    EXPECT_EQ(kNotBackupDestination, QxCheckDestContainRecoverPoint(&plainInfo));
    IRestorePoint* points = nullptr;
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), CreateIRestorePoint(&plainInfo, &points));
    EXPECT_EQ(nullptr, points);

    // A destination with its signature and no session holds no recovery point.
    IQorGlintDev* dev = nullptr;
    ASSERT_EQ(0u, CreateIQorGlintDev(&dev));
    const std::string empty = nox_test::MakeTempFolder("empty");
    const NET_CONN_INFO emptyInfo = coreapi_test::Conn(empty);
    ASSERT_EQ(0u, dev->InitBackupDev(&emptyInfo, nullptr, 0));
    dev->Release();
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), QxCheckDestContainRecoverPoint(&emptyInfo));

    const NET_CONN_INFO missing = coreapi_test::Conn(plain + "/missing");
    EXPECT_NE(0u, CreateIRestorePoint(&missing, &points));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), CreateIRestorePoint(nullptr, &points));
}

}  // namespace
