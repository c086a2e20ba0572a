// The job road across real processes: jobs started through the launch
// exports run in the job program (JobEngine beside this test program), report
// through their monitors, are cancelled from other processes, are recorded as
// crashed when the job program is killed, and are found again by a caller
// that restarted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Context/JobContext.h"
#include "CoreApiJobs.h"
#include "CoreApiTestSupport.h"
#include "DataRoot.h"
#include "Files.h"
#include "JobMonitorValues.h"
#include "Launch/JobLaunch.h"
#include "ProcessStart.h"
#include "Script/JobScriptFile.h"
#include "RecoveryCore.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

using coreapi_test::Dup;

// Runs whole jobs through the launch exports and watches them from outside: through the monitor
// record, the job folder under BIN/temp, the history files and the activity log. A job's record
// lasts only while someone has it open, so tests that look at the final state take a Held before
// the job can end. The slow jobs are throttled to leave time for cancelling or killing them in
// mid-transfer. Tests about a restarted caller put each caller in its own child process, because
// following a job is the work of the process that launched or found it. WaitForWaiters or
// WaitForJobFolderGone must come before the final state is checked.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

// 8 << 20 is 8388608 bytes, the total that Transferring expects to find in the monitor.
constexpr uint64_t kDiskBytes = 8u << 20;
// The limit of every wait for a job's end: far beyond what a job of this
// size needs, so that only a job that never ends fails here.
constexpr auto kBound = std::chrono::seconds(120);

std::string Install() { return coreapi_test::InstallEnvironment::install; }

std::string MakeDisk(const std::string& dir, unsigned seed) { return coreapi_test::MakeDisk(dir, seed, kDiskBytes); }

// A throttle of 0 is used for the jobs meant to run fast. Otherwise a larger number is a faster
// job: this disk takes about two minutes with 4 and about seventeen seconds with 30.
_QXJOBSCRIPT Backup(DWORD id, const std::string& disk, const std::string& dest, uint32_t throttle = 0) {
    return coreapi_test::BackupRecord(id, disk, dest, throttle);
}

// Builds a restore or copy record that reads the given session from the backup destination dest.
// The place to write to goes into a different field for each type: a restore names it as the
// destination volume of its single volume entry, while a copy has it in the node's session path.
// The contents are on the heap because a launch that starts takes them over.
_QXJOBSCRIPT ReadBack(DWORD id, uint32_t type, const std::string& dest, DWORD session, const std::string& target) {
    _QXJOBSCRIPT r{};
    r.ulShrMemID = id;
    r.usJobType = type;
    r.pwszDestPath = Dup(plat::FromUtf8(dest).c_str());
    r.nNodeItems = 1;
    r.pQxNodeList = static_cast<_QXNODE*>(std::calloc(1, sizeof(_QXNODE)));
    _QXNODE& n = r.pQxNodeList[0];
    n.ulSessNum = session;
    if (type == kJobTypeRestore) {
        n.nVolumeApp = 1;
        n.pRestoreVolumeAppList = static_cast<QXRESTVOLAPP*>(std::calloc(1, sizeof(QXRESTVOLAPP)));
        n.pRestoreVolumeAppList[0].pDestVolumeName = Dup(plat::FromUtf8(target).c_str());
    } else {
        n.pwszSessPath = Dup(plat::FromUtf8(target).c_str());
    }
    return r;
}

// Looks at every byte, padding included, so it is true only for a record that was cleared as a
// whole.
bool AllZero(const _QXJOBSCRIPT& r) {
    const auto* p = reinterpret_cast<const unsigned char*>(&r);
    for (size_t i = 0; i < sizeof r; ++i)
        if (p[i]) return false;
    return true;
}

// A caller's hold on a job's monitor: the record lives while someone holds it.
class Held {
public:
    explicit Held(DWORD id) { EXPECT_EQ(0u, CreateIJobMonitor(id, &m_)); }
    ~Held() { DestroyIJobMonitor(&m_); }
    // A copy would release the same monitor a second time.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    _QXJOBMONITOR Get() const {
        _QXJOBMONITOR r{};
        EXPECT_EQ(0u, m_->Read(&r));
        return r;
    }

private:
    IQxJobMonitor* m_ = nullptr;
};

// Opens the monitor just for one reading. If the open fails the result is all zero, so the caller
// can't tell that from a record of zeros.
_QXJOBMONITOR ReadMonitor(DWORD id) {
    IQxJobMonitor* m = nullptr;
    _QXJOBMONITOR r{};
    if (CreateIJobMonitor(id, &m) == 0 && m) {
        m->Read(&r);
        m->Release();
    }
    return r;
}

// Waits until pred holds for the job's record; false at the bound.
template <class Pred>
bool WaitFor(DWORD id, Pred pred) {
    // The steady clock keeps the limit right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + kBound;
    IQxJobMonitor* m = nullptr;
    // The monitor stays open for the whole wait, which also keeps the record alive between two
    // readings.
    if (CreateIJobMonitor(id, &m) || !m) return false;
    bool ok = false;
    while (!ok && std::chrono::steady_clock::now() < end) {
        _QXJOBMONITOR r{};
        m->Read(&r);
        ok = pred(r);
        // A state shorter than this pause can be missed, so pred should test for one that lasts,
        // such as the transfer of a throttled job or the end phase.
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m->Release();
    return ok;
}

bool Transferring(const _QXJOBMONITOR& r) {
    // All three conditions together mean that data has really begun to flow: the phase alone could
    // be set before the first byte is counted.
    return r.ulJobPhase == jobengine::kPhaseTransfer && r.ullValue1 > 0 && r.ullValue2 == kDiskBytes;
}

// The folder has the id in decimal without padding, such as Job501, while monitor names have it as
// eight hexadecimal digits.
std::string JobFolder(DWORD id) { return Install() + "/BIN/temp/Job" + std::to_string(id); }
// Waits (kBound at the most) until the job's folder is gone, as its watcher
// removes it at the job's end.
void WaitForJobFolderGone(DWORD id) {
    // Gives up silently at the limit; the callers notice through the status and phase they check
    // next.
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (plat::PathExists(plat::FromUtf8(JobFolder(id))) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

DWORD JobProcess(DWORD id) {
    coreapi::JobContext c{};
    // Gives 0 when the context can't be read, so callers have to check for that before using the
    // id.
    return coreapi::ReadJobContext(plat::FromUtf8(JobFolder(id)), &c) == 0 ? c.ulProcessId : 0;
}

// The history files of the installation with the job's id, by status.
std::vector<std::wstring> HistoryStatuses(DWORD id) {
    std::vector<std::wstring> out;
    std::vector<plat::DirEntry> entries;
    const std::wstring folder = plat::FromUtf8(Install()) + L"\\BackupHistory";
    (void)plat::Fs().List(folder, &entries);  // a missing folder lists nothing
    // Passes over folders, files that are not readable as backup information and records of other
    // jobs. The job id is stored as decimal text, hence the conversion before comparing.
    for (const plat::DirEntry& e : entries) {
        BackupInfoRecord rec;
        if (!e.info.IsDirectory() && ReadBackupInfoXml((folder + L"\\" + e.name).c_str(), &rec) == 0 &&
            rec.BackupDetail.JobID == std::to_wstring(id))
            out.push_back(rec.BackupStatus.Status);
    }
    return out;
}

bool HasStatus(DWORD id, const wchar_t* status) {
    for (const std::wstring& s : HistoryStatuses(id))
        if (s == status) return true;
    return false;
}

std::wstring SessionStatus(const std::string& dest, DWORD session) {
    BackupInfoRecord rec;
    // The session number is padded to ten digits, so session 1 is read from
    // VStore\S0000000001\BackupInfo.XML.
    const std::wstring path = plat::FromUtf8(dest) + plat::Format(L"\\VStore\\S%010u\\BackupInfo.XML", session);
    // A missing or unreadable file gives an empty status, which equals none of the expected ones.
    return ReadBackupInfoXml(path.c_str(), &rec) == 0 ? rec.BackupStatus.Status : L"";
}

// Activity entries of the job id with the crash message.
bool CrashEntryLogged(DWORD id) {
    const std::string bytes = nox_test::ReadHostFile(plat::DataRootFolder("Logs") + "/Activity.log");
    // The first two bytes are the byte-order mark, and a file without even those has no entries.
    if (bytes.size() < 2) return false;
    const std::wstring text = plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
    // The tabs on both sides make the whole field match, so that job 301 is not found in an entry
    // of job 1301.
    return text.find(plat::Format(L"\t%u\t4352\t", id)) != std::wstring::npos;
}

class JobRoad : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = nox_test::MakeTempFolder("road");
        disk_ = MakeDisk(dir_, 7);
        // Only the path is set here; the destination folder is not created.
        dest_ = dir_ + "/dest";
    }
    // Waits for the followers of this process's jobs, so none of them is still at work when the
    // next test starts.
    void TearDown() override { coreapi::WaitForWaiters(); }
    std::string dir_, disk_, dest_;
};

TEST_F(JobRoad, AFastBackupEndsFinishedAndItsSessionsReadBackEqual) {
    // Taken before the launch, so the record outlives the job program and its end state can be
    // read below.
    Held held(101);
    _QXJOBSCRIPT r = Backup(101, disk_, dest_);
    ASSERT_EQ(kLaunchStarted, QxBackup(&r));
    // A successful launch takes the contents and clears the caller's record, which is why nothing
    // is freed here.
    EXPECT_TRUE(AllZero(r));
    EXPECT_EQ(0600, coreapi_test::HostMode(Install() + "/QxJobScript-00000101.xml"));
    coreapi::WaitForWaiters();
    const _QXJOBMONITOR m = held.Get();
    EXPECT_EQ(kJmStatusFinishedSeen, m.ulJobStatus);
    EXPECT_EQ(kJmPhaseEnded, m.ulJobPhase);
    EXPECT_EQ(kJobTypeBackup, m.ulJobType);
    EXPECT_FALSE(HasStatus(101, L"Crashed"));
    EXPECT_TRUE(HasStatus(101, L"Finished"));
    EXPECT_FALSE(CrashEntryLogged(101));
    EXPECT_EQ(L"Finished", SessionStatus(dest_, 1));
    // HostMode gives -1 for a path that does not exist, so this checks that the job folder is
    // gone.
    EXPECT_EQ(-1, coreapi_test::HostMode(JobFolder(101)));
    EXPECT_TRUE(plat::PathExists(plat::FromUtf8(dest_ + "/BackupInfoDB.xml")));

    // The same session is read back in two ways, and each result has to equal the source disk byte
    // for byte. The ids 110 plus the type keep the two jobs apart.
    for (uint32_t type : {kJobTypeRestore, kJobTypeCopy}) {
        const std::string target = dir_ + "/back" + std::to_string(type) + ".img";
        Held back_held(110 + type);
        _QXJOBSCRIPT back = ReadBack(110 + type, type, dest_, 1, target);
        ASSERT_EQ(kLaunchStarted,
                  type == kJobTypeRestore ? QxRestore(&back, nullptr, nullptr) : QxCopy(&back, nullptr, nullptr));
        coreapi::WaitForWaiters();
        const _QXJOBMONITOR b = back_held.Get();
        EXPECT_TRUE(b.ulJobStatus == kJmStatusFinishedSeen || b.ulJobStatus == jobengine::kStatusFinished)
            << b.ulJobStatus << " " << plat::ToUtf8(plat::FromU16Field(b.wszText, 256));
        EXPECT_EQ(nox_test::ReadHostFile(disk_), nox_test::ReadHostFile(target)) << type;
    }
}

TEST_F(JobRoad, AJobIdInUseIsRefusedAndCancelFromAnotherProcessStopsTheJob) {
    Held held(201);
    _QXJOBSCRIPT r = Backup(201, disk_, dest_, 4);  // about two minutes at full length
    ASSERT_EQ(kLaunchStarted, QxBackup(&r));
    ASSERT_TRUE(WaitFor(201, Transferring));

    // Uses the id of the job still running, without a throttle, so only the id can be the reason
    // for the refusal.
    _QXJOBSCRIPT again = Backup(201, disk_, dest_);
    EXPECT_EQ(kLaunchJobIdInUse, QxBackup(&again));
    EXPECT_NE(nullptr, again.pwszDestPath);  // left with the caller
    // A refused launch leaves the contents with the caller, who therefore has to free them.
    coreapi::FreeJobScriptContents(&again);

    const pid_t canceller = nox_test::RunInChild([] { return static_cast<int>(QxCancelJob(201, nullptr)); });
    // The child's exit code is the result of QxCancelJob, and 0 means the request was accepted.
    EXPECT_EQ(0, nox_test::WaitChild(canceller));
    EXPECT_TRUE(WaitFor(201, [](const _QXJOBMONITOR& m) { return m.ulJobPhase == kJmPhaseEnded; }));
    coreapi::WaitForWaiters();
    const _QXJOBMONITOR m = held.Get();
    // The request status stays to the end; it is not replaced by a finished or crashed one.
    EXPECT_EQ(kJmStatusCancelRequested, m.ulJobStatus);
    // Fewer bytes than the whole disk were copied, so the job stopped early instead of running to
    // its end.
    EXPECT_LT(m.ullValue1, kDiskBytes);
    // The session stays, incomplete and marked as such; no crash is recorded.
    EXPECT_EQ(L"Canceled", SessionStatus(dest_, 1));
    EXPECT_TRUE(HasStatus(201, L"Canceled"));
    EXPECT_FALSE(HasStatus(201, L"Crashed"));
    EXPECT_FALSE(CrashEntryLogged(201));
}

TEST_F(JobRoad, AKilledJobProgramIsRecordedAsCrashed) {
    Held held(301);
    _QXJOBSCRIPT r = Backup(301, disk_, dest_, 4);
    ASSERT_EQ(kLaunchStarted, QxBackup(&r));
    ASSERT_TRUE(WaitFor(301, Transferring));
    const DWORD pid = JobProcess(301);
    // Has to stop the test on 0, since kill with process id 0 would signal the test's own process
    // group.
    ASSERT_NE(0u, pid);
    // SIGKILL can't be caught, so the job program has no chance to record its own end; what is
    // found below was written by the side that follows it.
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(pid), SIGKILL));
    coreapi::WaitForWaiters();
    const _QXJOBMONITOR m = held.Get();
    EXPECT_EQ(kJmStatusCrashed, m.ulJobStatus);
    EXPECT_EQ(kJmPhaseEnded, m.ulJobPhase);
    EXPECT_TRUE(HasStatus(301, L"Crashed"));
    EXPECT_TRUE(CrashEntryLogged(301));
    EXPECT_EQ(-1, coreapi_test::HostMode(JobFolder(301)));
}

TEST_F(JobRoad, AnotherProcessReadsTheSameProgressByName) {
    _QXJOBSCRIPT r = Backup(401, disk_, dest_, 4);
    ASSERT_EQ(kLaunchStarted, QxBackup(&r));
    ASSERT_TRUE(WaitFor(401, Transferring));
    // Read before the child starts, so the child may see more bytes done than this but never
    // fewer. That is why ullValue1 is compared with >= and the totals for equality.
    const _QXJOBMONITOR mine = ReadMonitor(401);
    const pid_t reader = nox_test::RunInChild([&] {
        IQxJobMonitor* m = nullptr;
        // Job 401 is 0x191, and the name is that number in eight hexadecimal digits.
        if (CreateIJobMonitorByName(L"00000191", &m) || !m) return 1;
        _QXJOBMONITOR seen{};
        const bool same = m->IsExisting() && m->Read(&seen) == 0 && seen.ulJobType == mine.ulJobType &&
                          seen.ullValue2 == mine.ullValue2 && seen.ullValue3 == mine.ullValue3 &&
                          seen.ullValue1 >= mine.ullValue1 && seen.ulJobPhase == jobengine::kPhaseTransfer;
        m->Release();
        return same ? 0 : 2;
    });
    EXPECT_EQ(0, nox_test::WaitChild(reader));
    // The job program holds the job mutex while it runs.
    EXPECT_EQ(1u, QxCheckJobExist());
    // Without this the wait in TearDown would last until the throttled job had run its full
    // length.
    EXPECT_EQ(0u, QxCancelJob(401, nullptr));
}

TEST_F(JobRoad, ACallerKilledMidJobIsFollowedByTheNextCaller) {
    nox_test::SignalPipe started;
    // The launch happens in a child so that this test process never follows the job itself and the
    // caller can be killed on its own.
    const pid_t caller = nox_test::RunInChild([&] {
        _QXJOBSCRIPT r = Backup(501, disk_, dest_, 30);  // about seventeen seconds
        if (QxBackup(&r) != kLaunchStarted) return 1;
        started.Send();
        // Keeps the caller alive until it is killed from outside; returning would be an orderly
        // exit and not the case tested here.
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    ASSERT_TRUE(started.Receive());
    ASSERT_TRUE(WaitFor(501, Transferring));
    ::kill(caller, SIGKILL);
    // Collects the dead caller first, so that the next one starts when the former is certainly
    // gone.
    nox_test::WaitChild(caller);

    const pid_t next = nox_test::RunInChild([&] {
        // Opened before the search for active jobs, because the record must still be there after
        // the job has ended and its folder has been removed.
        Held held(501);
        std::vector<ActiveJobInfo> jobs;
        QxRetrieveActiveJobs(&jobs);
        // Exactly one job is expected, so a folder left by another job would fail here.
        if (jobs.size() != 1 || jobs[0].ulJobId != 501 || jobs[0].nodeName != L"node01") return 1;
        // The watcher follows the job to its end, then removes its folder.
        WaitForJobFolderGone(501);
        const _QXJOBMONITOR m = held.Get();
        if (m.ulJobStatus != kJmStatusFinishedSeen) return 2;
        if (m.ulJobPhase != kJmPhaseEnded) return 3;
        return 0;
    });
    // The exit code tells which step failed: 1 for the list of jobs, 2 for the status, 3 for the
    // phase.
    EXPECT_EQ(0, nox_test::WaitChild(next));
    EXPECT_EQ(L"Finished", SessionStatus(dest_, 1));
}

TEST_F(JobRoad, AJobFoundAgainWhoseProgramIsKilledIsRecordedAsCrashedFromItsPlainScript) {
    nox_test::SignalPipe started;
    const pid_t caller = nox_test::RunInChild([&] {
        _QXJOBSCRIPT r = Backup(801, disk_, dest_, 4);
        if (QxBackup(&r) != kLaunchStarted) return 1;
        started.Send();
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    ASSERT_TRUE(started.Receive());
    ASSERT_TRUE(WaitFor(801, Transferring));
    ::kill(caller, SIGKILL);
    nox_test::WaitChild(caller);
    // The masked plain copy in the job folder holds no password.
    const std::string plain = nox_test::ReadHostFile(JobFolder(801) + "/JobScript.xml");
    EXPECT_EQ(std::wstring::npos, plat::FromUtf16LeBytes(plain.data(), plain.size()).find(L"DestPassw0rd"));
    EXPECT_EQ(0600, coreapi_test::HostMode(JobFolder(801) + "/JobScript.xml"));
    EXPECT_EQ(0700, coreapi_test::HostMode(JobFolder(801)));

    const pid_t next = nox_test::RunInChild([&] {
        Held held(801);
        std::vector<ActiveJobInfo> jobs;
        QxRetrieveActiveJobs(&jobs);
        // Checked before the kill below, which uses the process id of this first entry.
        if (jobs.size() != 1 || jobs[0].ulJobId != 801) return 1;
        ::kill(static_cast<pid_t>(jobs[0].ulProcessId), SIGKILL);
        // The folder is removed after the end has been recorded, so the status can be read once it
        // is gone.
        WaitForJobFolderGone(801);
        const _QXJOBMONITOR m = held.Get();
        if (m.ulJobStatus != kJmStatusCrashed) return 2;
        if (m.ulJobPhase != kJmPhaseEnded) return 3;
        return 0;
    });
    EXPECT_EQ(0, nox_test::WaitChild(next));
    // The process that launched the job is dead by now, so this entry comes from the one that
    // found the job again.
    EXPECT_TRUE(HasStatus(801, L"Crashed"));
    EXPECT_TRUE(CrashEntryLogged(801));
}

TEST_F(JobRoad, AJobTypeWithoutMonitorLeavesNoTraceAndAnUnreadableScriptIsReportedAsFailed) {
    // Type 4 has no monitor: no waiter, no job folder (its program refuses the job).
    _QXJOBSCRIPT r = Backup(701, disk_, dest_);
    r.usJobType = kJobTypeNodeBackup;
    ASSERT_EQ(kLaunchStarted, QxRestore(&r, nullptr, nullptr));
    // No waiter was registered in this process, so the id is not taken by the launch.
    EXPECT_FALSE(coreapi::JobIdRunningHere(701));
    EXPECT_EQ(-1, coreapi_test::HostMode(JobFolder(701)));
    coreapi::FreeJobScriptContents(&r);

    // A script that does not decrypt: the job program reports a failure in the
    // job's monitor (found by the script's name) instead of leaving it running.
    Held held(702);
    const std::string script = dir_ + "/QxJobScript-00000702.xml";
    // The content is plain filler instead of an encrypted script, which makes the job program fail
    // before it knows anything of the job but the file's name.
    nox_test::WriteHostFile(script, std::string(300, 'x'));
    plat::ProcessStart start;
    start.program = plat::FromUtf8(nox_test::ProgramFolder() + "/JobEngine");
    start.args = {plat::FromUtf8(script)};
    DWORD pid = 0, code = 0;
    // Starts the job program directly, because a launch through the exports would write a valid
    // script of its own.
    ASSERT_EQ(0u, plat::StartProcess(start, &pid));
    ASSERT_EQ(0u, plat::WaitProcess(pid, &code));
    EXPECT_EQ(static_cast<DWORD>(jobengine::kExitNoScript), code);
    // The 702 in the file name is read as decimal, so the failure arrives in the monitor held
    // above.
    EXPECT_EQ(jobengine::kStatusFailed, held.Get().ulJobStatus);
}

TEST_F(JobRoad, StaleJobFoldersAreRemovedAndNotReported) {
    // A folder whose process is another program, one without a context, one short.
    const std::string root = Install() + "/BIN/temp";
    ::mkdir((Install() + "/BIN").c_str(), 0700);
    ::mkdir(root.c_str(), 0700);
    coreapi::JobContext c{};
    c.ulJobId = 601;
    // This process is alive, so the folder can only be recognised as stale by looking at which
    // program the process runs.
    c.ulProcessId = static_cast<uint32_t>(::getpid());  // a test program, not a job program
    ::mkdir((root + "/Job601").c_str(), 0700);
    // The context file is the plain bytes of the structure, which is why five bytes in Job603 are
    // too short to be one.
    nox_test::WriteHostFile(root + "/Job601/JobContext.bin", std::string(reinterpret_cast<char*>(&c), sizeof c));
    ::mkdir((root + "/Job602").c_str(), 0700);
    ::mkdir((root + "/Job603").c_str(), 0700);
    nox_test::WriteHostFile(root + "/Job603/JobContext.bin", "short");
    std::vector<ActiveJobInfo> jobs;
    // Stale folders are no error: the call succeeds with an empty list and removes all three.
    EXPECT_EQ(0u, QxRetrieveActiveJobs(&jobs));
    EXPECT_TRUE(jobs.empty());
    for (const char* n : {"/Job601", "/Job602", "/Job603"}) EXPECT_EQ(-1, coreapi_test::HostMode(root + n)) << n;
}

}  // namespace
