// Merge jobs of the merge module started through CoreApi's merge bridge on
// sessions that the backup write path made: the merged chain reads as before,
// another process sees a running job, stops it, and the job continues; the
// job's sessions are merge-locked against other jobs' session locks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "CoreApiMergeJobs.h"
#include "CoreApiMergeModule.h"
#include "SessionKeeper.h"
#include "SessionMerge/tests/MergeTestSupport.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

using namespace merge_test;

Chain FourSessions() {
    ChainSpec spec;
    spec.sessions = 4;
    spec.diskSize = 1024 * 1024;
    spec.seed = 24;
    return MakeChain(spec);
}

MergeJobScript Script(const Chain& c, DWORD first, DWORD last) {
    MergeJobScript s{};
    EXPECT_TRUE(plat::ToU16Field(c.root, s.wszRoot, 260));
    s.dwFirst = first;
    s.dwLast = last;
    s.dwType = 1;
    return s;
}

// Holds running merges at their stop tests while it lives; on its end (also
// when a case fails early) the hold goes and a paused merge runs on.
class PauseHold {
public:
    PauseHold() : path_(nox_test::MakeTempFolder("pause") + "/hold") {
        nox_test::WriteHostFile(path_, "x");
        ::setenv("NOX_MERGERUNNER_PAUSE_FILE", path_.c_str(), 1);
    }
    ~PauseHold() { Release(); }
    PauseHold(const PauseHold&) = delete;
    PauseHold& operator=(const PauseHold&) = delete;
    // Later starts in this process do not wait; children started before still do.
    void ForgetInThisProcess() { ::unsetenv("NOX_MERGERUNNER_PAUSE_FILE"); }
    void Release() {
        ForgetInThisProcess();
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }

private:
    std::string path_;
};

MergeJobState Query(DWORD job) {
    MergeJobState state{};
    EXPECT_EQ(0u, QxIRetrieveMergeJM(job, reinterpret_cast<uintptr_t>(&state)));
    return state;
}

// The record of job with the script that merges sessions 1 and 2 of c into 3.
void SaveMergeJob(DWORD job, const Chain& c) {
    ASSERT_EQ(1u, QxICreateMergeJM(job, 0));
    MergeJobScript script = Script(c, 1, 3);
    ASSERT_EQ(0u, QxISaveMergeJS(job, reinterpret_cast<uintptr_t>(&script)));
}

// Starts job in a process of its own and polls (up to 3000 times, 10 ms
// apart) until it shows as running; the child, and in *state what was read last.
pid_t StartRunning(DWORD job, MergeJobState* state) {
    const pid_t runner = nox_test::RunInChild([&] { return static_cast<int>(QxIStartJob(job, 0, 0, 0, 0)); });
    for (int i = 0; i < 3000; ++i) {
        *state = Query(job);
        if (state->dwStatus == kMergeJobRunning) break;
        ::usleep(10000);
    }
    return runner;
}

// Sessions 1 and 2 merged into 3: only 3 and 4 remain, each reads as before.
void ExpectMergedIntoThree(const Chain& c) {
    for (const auto& [session, disks] : c.models) {
        const bool gone = session < 3;
        EXPECT_EQ(!gone, plat::PathExists(c.root + plat::Format(L"\\Index\\S%010u.idx", session))) << session;
        EXPECT_EQ(!gone, plat::PathExists(c.Folder(session))) << session;
        if (gone) continue;
        for (const auto& [disk, model] : disks) {
            DWORD code = 0;
            EXPECT_TRUE(ReadSession(c, session, disk, &code) == model) << "session " << session << " code " << code;
        }
    }
    EXPECT_TRUE(IndexFiles(c, "ToPurge").empty());
}

TEST(MergeJob, AJobStartedThroughTheBridgeMergesTheSessions) {
    const Chain c = FourSessions();
    const DWORD job = 101;
    ASSERT_NO_FATAL_FAILURE(SaveMergeJob(job, c));
    EXPECT_EQ(kMergeJobCreated, Query(job).dwStatus);
    EXPECT_EQ(0u, QxIStartJob(job, 0, 0, 0, 0));
    ExpectMergedIntoThree(c);

    // Another process reads the ended job.
    const pid_t child = nox_test::RunInChild([&] {
        MergeJobState state{};
        if (QxIRetrieveMergeJM(job, reinterpret_cast<uintptr_t>(&state)) != 0) return 10;
        if (state.dwStatus != kMergeJobFinished || state.dwResult != 0) return 11;
        if (state.ullTotalBytes == 0 || state.ullDoneBytes != state.ullTotalBytes) return 12;
        return 0;
    });
    EXPECT_EQ(0, nox_test::WaitChild(child));
    // Nothing runs: no stop, the destination is free, the record goes.
    EXPECT_EQ(static_cast<uintptr_t>(ERROR_NOT_FOUND), QxIStopMergeJob(job, 0, 0, 0));
    EXPECT_EQ(0u, QxIIsMergeJobAvailable(job, c.root.c_str(), 0, nullptr, nullptr));
    EXPECT_EQ(1u, QxIReleaseMergeJM(job));
    MergeJobState gone{};
    EXPECT_EQ(static_cast<uintptr_t>(ERROR_NOT_FOUND), QxIRetrieveMergeJM(job, reinterpret_cast<uintptr_t>(&gone)));
}

TEST(MergeJob, BadScriptsAndUnknownJobsAreRefused) {
    MergeJobScript empty{};
    empty.dwType = 1;
    ASSERT_EQ(1u, QxICreateMergeJM(102, 0));
    EXPECT_EQ(static_cast<uintptr_t>(ERROR_INVALID_PARAMETER),
              QxISaveMergeJS(102, reinterpret_cast<uintptr_t>(&empty)));
    EXPECT_EQ(static_cast<uintptr_t>(ERROR_INVALID_PARAMETER), QxISaveMergeJS(102, 0));
    EXPECT_EQ(static_cast<uintptr_t>(ERROR_INVALID_PARAMETER), QxIStartJob(102, 0, 0, 0, 0));  // no destination saved
    EXPECT_EQ(static_cast<uintptr_t>(ERROR_NOT_FOUND), QxIStartJob(103, 0, 0, 0, 0));
    EXPECT_EQ(static_cast<uintptr_t>(ERROR_INVALID_PARAMETER), QxIRetrieveMergeJM(102, 0));
    EXPECT_EQ(1u, QxIReleaseMergeJM(102));
}

TEST(MergeJob, AnotherProcessQueriesAndStopsARunningJobWhichThenContinues) {
    const Chain c = FourSessions();
    const DWORD job = 104;
    PauseHold hold;
    ASSERT_NO_FATAL_FAILURE(SaveMergeJob(job, c));

    // The job runs in a process of its own and waits at its first stop test.
    MergeJobState state{};
    const pid_t runner = StartRunning(job, &state);
    ASSERT_EQ(kMergeJobRunning, state.dwStatus);
    EXPECT_EQ(static_cast<DWORD>(runner), state.dwPid);
    EXPECT_EQ(static_cast<uintptr_t>(ERROR_BUSY), QxIIsMergeJobAvailable(job, c.root.c_str(), 0, nullptr, nullptr));
    EXPECT_EQ(0u, QxIReleaseMergeJM(job));  // a running job keeps its record
    EXPECT_EQ(0u, QxICreateMergeJM(job, 0));
    EXPECT_EQ(0u, QxIStopMergeJob(job, 0, 0, 0));
    EXPECT_EQ(3, nox_test::WaitChild(runner));
    hold.Release();

    state = Query(job);
    EXPECT_EQ(kMergeJobStopped, state.dwStatus);
    EXPECT_EQ(3u, state.dwResult);
    // Every session still reads as before.
    for (const auto& [session, disks] : c.models)
        for (const auto& [disk, model] : disks) EXPECT_TRUE(ReadSession(c, session, disk) == model) << session;

    // Started again, the job finishes the merge.
    EXPECT_EQ(0u, QxIStartJob(job, 0, 0, 0, 0));
    EXPECT_EQ(kMergeJobFinished, Query(job).dwStatus);
    ExpectMergedIntoThree(c);
    EXPECT_EQ(1u, QxIReleaseMergeJM(job));
}

TEST(MergeJob, AJobWhoseProcessDiedShowsAsCrashed) {
    const Chain c = FourSessions();
    const DWORD job = 105;
    PauseHold hold;
    ASSERT_NO_FATAL_FAILURE(SaveMergeJob(job, c));
    MergeJobState state{};
    const pid_t runner = StartRunning(job, &state);
    hold.ForgetInThisProcess();
    ASSERT_EQ(kMergeJobRunning, state.dwStatus);
    ::kill(runner, SIGKILL);
    nox_test::WaitChild(runner);
    EXPECT_EQ(kMergeJobCrashed, Query(job).dwStatus);
    EXPECT_EQ(static_cast<uintptr_t>(ERROR_NOT_FOUND), QxIStopMergeJob(job, 0, 0, 0));
    hold.Release();
    // Started again it runs the merge to its end.
    EXPECT_EQ(0u, QxIStartJob(job, 0, 0, 0, 0));
    ExpectMergedIntoThree(c);
}

// An offline copy's lock on session 2 of the chain, held by a child process
// until release is signalled; the child exits with LckSess's result.
pid_t HoldCopyLock(const Chain& c, nox_test::SignalPipe& held, nox_test::SignalPipe& release) {
    return nox_test::RunInChild([&] {
        IQxSessLck* lock = nullptr;
        if (CreateIQxSessLck(kSessLockOffCopy, &lock) != 0 || !lock) return 100;
        SessionLockRequest r;
        r.Destination = c.root;
        r.Description = L"copy of session 2";
        r.SessionNumbers = {2};
        const DWORD rc = lock->LckSess(&r, nullptr);
        held.Send();
        if (rc == 0) release.Receive();
        lock->UnLckSess();
        lock->Release();
        return static_cast<int>(rc);
    });
}

TEST(MergeJob, SessionsAnotherJobHoldsAreNotMergedAndARunningMergeKeepsOthersOut) {
    const Chain c = FourSessions();
    const DWORD job = 106;
    ASSERT_NO_FATAL_FAILURE(SaveMergeJob(job, c));
    {
        nox_test::SignalPipe held, release;
        const pid_t copy = HoldCopyLock(c, held, release);
        held.Receive();
        EXPECT_EQ(static_cast<uintptr_t>(ERROR_LOCK_FAILED), QxIStartJob(job, 0, 0, 0, 0));
        const MergeJobState state = Query(job);
        EXPECT_EQ(kMergeJobFailed, state.dwStatus);
        EXPECT_EQ(static_cast<DWORD>(ERROR_LOCK_FAILED), state.dwResult);
        for (const auto& [session, disks] : c.models)
            for (const auto& [disk, model] : disks) EXPECT_TRUE(ReadSession(c, session, disk) == model) << session;
        release.Send();
        EXPECT_EQ(0, nox_test::WaitChild(copy));
    }
    // While the merge runs, a copy of one of its sessions is kept out.
    PauseHold hold;
    MergeJobState state{};
    const pid_t runner = StartRunning(job, &state);
    hold.ForgetInThisProcess();
    ASSERT_EQ(kMergeJobRunning, state.dwStatus);
    {
        nox_test::SignalPipe held, release;
        const pid_t copy = HoldCopyLock(c, held, release);
        held.Receive();
        release.Send();  // a lock it got would not be held
        EXPECT_EQ(static_cast<int>(ERROR_LOCK_FAILED), nox_test::WaitChild(copy));
    }
    hold.Release();
    EXPECT_EQ(0, nox_test::WaitChild(runner));
    EXPECT_EQ(kMergeJobFinished, Query(job).dwStatus);
    ExpectMergedIntoThree(c);
    EXPECT_EQ(1u, QxIReleaseMergeJM(job));
}

}  // namespace
