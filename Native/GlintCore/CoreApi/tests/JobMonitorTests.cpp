// The job monitor: one record per job in shared memory under its mutex, seen
// alike by every process that opens it (by id or by name); the update kinds
// and bits; cancel requests.
#include <gtest/gtest.h>

#include <cstring>

#include "CoreApiJobs.h"
#include "CoreApiTestSupport.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

// Checks the shared job record through the monitor interface: a record is opened by id or by name,
// written whole with Write or in part with Update, and read back as a copy. Update looks at
// ulUpdateMask to decide which fields it takes from its input. Records are shared by id, so the
// tests use different ids to keep out of each other's way. The last test goes through QxCancelJob,
// which acts on the same records.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

// A monitor released at the end of the scope.
struct Monitor {
    // m is null before this call, so the destructor has a valid argument even if the creation
    // fails.
    explicit Monitor(DWORD id) { EXPECT_EQ(0u, CreateIJobMonitor(id, &m)); }
    ~Monitor() { DestroyIJobMonitor(&m); }
    IQxJobMonitor* operator->() const { return m; }
    // Returns a snapshot; later updates of the record don't change it.
    _QXJOBMONITOR Get() const {
        _QXJOBMONITOR r{};
        EXPECT_EQ(0u, m->Read(&r));
        return r;
    }
    IQxJobMonitor* m = nullptr;
};

TEST(JobMonitor, FactoryArguments) {
    EXPECT_EQ(87u, CreateIJobMonitor(1, nullptr));
    EXPECT_EQ(87u, CreateIJobMonitorByName(L"x", nullptr));
    IQxJobMonitor* m = reinterpret_cast<IQxJobMonitor*>(1);
    EXPECT_EQ(87u, CreateIJobMonitorByName(nullptr, &m));
    IQxJobMonitor* none = nullptr;
    DestroyIJobMonitor(&none);
    DestroyIJobMonitor(nullptr);
    // The temporary monitor lives until the end of the full expression, so it is still open during
    // the call.
    EXPECT_EQ(4u, Monitor(2)->Read(nullptr));
    EXPECT_EQ(4u, Monitor(2)->Write(nullptr));
    EXPECT_EQ(0xFFFFFFFFu, Monitor(2)->Update(nullptr));
}

TEST(JobMonitor, ANewRecordAndASecondMonitorOfTheSameJob) {
    Monitor a(0x51);
    EXPECT_FALSE(a->IsExisting());
    EXPECT_EQ(0x51u, a->GetId());
    _QXJOBMONITOR r = a.Get();
    // A new record is not all zero: this field starts with all bits set.
    EXPECT_EQ(0xFFFFFFFFu, r.ulValue10);
    EXPECT_EQ(0u, r.ulJobPhase);
    r.ullValue1 = 77;
    r.ulJobStatus = 3;
    ASSERT_EQ(0u, a->Write(&r));
    Monitor b(0x51);
    EXPECT_TRUE(b->IsExisting());
    EXPECT_EQ(77u, b.Get().ullValue1);
    EXPECT_EQ(3u, b.Get().ulJobStatus);
    // SetJobType returns the address of the mapped record itself, not of a copy, which is why a
    // sees the 5 written through b.
    EXPECT_EQ(&b->GetRecord()->ulJobType, &b->SetJobType(5)->ulJobType);
    EXPECT_EQ(5u, a.Get().ulJobType);
}

TEST(JobMonitor, UpdateKindsAndBits) {
    struct Case {
        const char* what;
        uint32_t mask;
        void (*check)(const _QXJOBMONITOR& before, const _QXJOBMONITOR& after);
    };
    const Case cases[] = {
        {"phase", kJmUpdatePhase,
         [](const _QXJOBMONITOR& b, const _QXJOBMONITOR& a) {
             EXPECT_EQ(9u, a.ulJobPhase);
             // The input carried 11, but the record keeps the seeded 5.
             EXPECT_EQ(b.ulValue11, a.ulValue11);  // no bits for this kind
         }},
        {"detail zeroes value 2", kJmUpdateDetail,
         [](const _QXJOBMONITOR&, const _QXJOBMONITOR& a) {
             // The seed was 200 and the input 2; the result 0 shows that this kind clears the
             // field instead of copying it.
             EXPECT_EQ(0u, a.ullValue2);
             EXPECT_EQ(1u, a.ullValue1);
             EXPECT_EQ(4u, a.ulDetail);
             EXPECT_EQ(u'T', a.wszText[0]);
         }},
        {"value 11 and text 2 only", 0x600,
         [](const _QXJOBMONITOR& b, const _QXJOBMONITOR& a) {
             // 0x600 is the two bits 0x200 and 0x400, and the seeded 100 and 55 in the other
             // fields stay.
             EXPECT_EQ(11u, a.ulValue11);
             EXPECT_EQ(u'W', a.wszText2[0]);
             EXPECT_EQ(b.ullValue1, a.ullValue1);
             EXPECT_EQ(b.ulJobPhase, a.ulJobPhase);
             EXPECT_EQ(b.ulValue5, a.ulValue5);
         }},
        {"status", kJmUpdateStatus,
         [](const _QXJOBMONITOR& b, const _QXJOBMONITOR& a) {
             EXPECT_EQ(3u, a.ulJobStatus);
             EXPECT_EQ(b.ulJobPhase, a.ulJobPhase);
         }},
        {"progress", kJmUpdateProgress,
         [](const _QXJOBMONITOR&, const _QXJOBMONITOR& a) {
             EXPECT_EQ(2u, a.ullValue2);
             EXPECT_EQ(3u, a.ullValue3);
             EXPECT_EQ(6u, a.ulValue6);
         }},
        // Kinds go by the mask's exact value: a status kind with a bit added is no status kind.
        {"status kind with a bit is the bit alone", kJmUpdateStatus | kJmBitText,
         [](const _QXJOBMONITOR& b, const _QXJOBMONITOR& a) {
             // Because the mask is not exactly the status kind, the status 3 of the input is
             // ignored and only the text is taken.
             EXPECT_EQ(b.ulJobStatus, a.ulJobStatus);
             EXPECT_EQ(u'T', a.wszText[0]);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Monitor m(0x60);
        _QXJOBMONITOR seed{};
        seed.ullValue1 = 100;
        seed.ullValue2 = 200;
        seed.ulValue11 = 5;
        seed.ulValue5 = 55;
        // Every case starts from the same whole record, so nothing written by the case before
        // shows through.
        ASSERT_EQ(0u, m->Write(&seed));
        const _QXJOBMONITOR before = m.Get();
        _QXJOBMONITOR in{};
        in.ulUpdateMask = c.mask;
        // The input fills many more fields than one kind takes, with values unlike the seeded
        // ones, so that a field copied by mistake is noticed.
        in.ulJobPhase = 9;
        in.ulJobStatus = 3;
        in.ullValue1 = 1;
        in.ullValue2 = 2;
        in.ullValue3 = 3;
        in.ulDetail = 4;
        in.ulValue5 = 5000;
        in.ulValue6 = 6;
        in.ulValue11 = 11;
        in.wszText[0] = u'T';
        in.wszText2[0] = u'W';
        EXPECT_EQ(0u, m->Update(&in));
        c.check(before, m.Get());
    }
}

TEST(JobMonitor, ACancelRequestStays) {
    Monitor m(0x61);
    _QXJOBMONITOR in{};
    in.ulUpdateMask = kJmUpdateStatus;
    in.ulJobStatus = kJmStatusCancelRequested;
    m->Update(&in);
    // The update named only the status; the phase was moved along with it.
    EXPECT_EQ(kJmPhaseCancelRequested, m.Get().ulJobPhase);
    in.ulJobStatus = 3;
    // Reported as success, yet the cancel status is kept.
    EXPECT_EQ(0u, m->Update(&in));
    EXPECT_EQ(kJmStatusCancelRequested, m.Get().ulJobStatus);
    in.ulUpdateMask = kJmUpdatePhase;
    in.ulJobPhase = 14;
    m->Update(&in);
    // Only the status is sticky: a phase update still gets through after a cancel request.
    EXPECT_EQ(14u, m.Get().ulJobPhase);
}

TEST(JobMonitor, AnotherProcessMapsTheRecordByNameAndSeesTheSameProgress) {
    Monitor m(0xABCDEF01);
    _QXJOBMONITOR in{};
    in.ulUpdateMask = kJmUpdateProgress;
    in.ullValue1 = 123456789;
    in.ullValue2 = 987654321;
    in.wszText[0] = u'x';
    m->Update(&in);
    m->SetJobType(kJobTypeBackup);
    nox_test::SignalPipe written, seen;
    const pid_t child = nox_test::RunInChild([&]() {
        IQxJobMonitor* other = nullptr;
        // The name is the id as eight upper-case hexadecimal digits, here 0xABCDEF01.
        if (CreateIJobMonitorByName(L"ABCDEF01", &other) || !other) return 1;
        _QXJOBMONITOR r{};
        int rc = other->IsExisting() && other->Read(&r) == 0 && r.ullValue1 == 123456789 && r.ullValue2 == 987654321 &&
                         r.ulJobType == kJobTypeBackup
                     ? 0
                     : 2;
        // A write from this side is seen by the job's own monitor.
        _QXJOBMONITOR u{};
        u.ulUpdateMask = kJmUpdatePhase;
        u.ulJobPhase = 4;
        other->Update(&u);
        other->Release();
        return rc;
    });
    // An exit code of 1 means the record could not be opened, 2 that its contents differ.
    EXPECT_EQ(0, nox_test::WaitChild(child));
    EXPECT_EQ(4u, m.Get().ulJobPhase);
}

TEST(Cancel, RequestsAndRefusals) {
    {
        Monitor m(0x70);
        m->SetJobType(kJobTypeBackup);
        EXPECT_EQ(0u, QxCancelJob(0x70, nullptr));
        EXPECT_EQ(kJmStatusCancelRequested, m.Get().ulJobStatus);
        EXPECT_EQ(kJmPhaseCancelRequested, m.Get().ulJobPhase);
        EXPECT_EQ(1u, QxCancelJob(0x70, nullptr));
        // With id 0 the job is found by name, and 00000070 is read as hexadecimal 0x70.
        EXPECT_EQ(1u, QxCancelJob(0, L"00000070"));
    }
    {
        Monitor m(0x71);
        _QXJOBMONITOR r{};
        r.ulJobStatus = kJmStatusCrashed;
        r.ulJobPhase = 14;
        m->Write(&r);
        // A crashed job gives 0 like an accepted request, but its record is left as it was.
        EXPECT_EQ(0u, QxCancelJob(0x71, nullptr));
        EXPECT_EQ(kJmStatusCrashed, m.Get().ulJobStatus);
        EXPECT_EQ(14u, m.Get().ulJobPhase);
    }
    {
        Monitor m(0x72);
        m->SetJobType(kJobTypeCatalog);
        // A catalog job is refused, and neither status nor phase is touched.
        EXPECT_EQ(0xFFFFFFFFu, QxCancelJob(0x72, nullptr));
        EXPECT_EQ(0u, m.Get().ulJobStatus);
        EXPECT_EQ(0u, m.Get().ulJobPhase);
    }
}

}  // namespace
