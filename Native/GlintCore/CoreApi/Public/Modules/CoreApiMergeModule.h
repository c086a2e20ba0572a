// The merge module (libMergeRunnerDll.so): merge jobs on the sessions of a
// backup destination, run by the storage library's merge driver.
//
// A job is known by its number. Its state is a record file in the data
// root's "MergeJobs" folder ("Job%u.state"), written whole on every change,
// so that any process can read it. While a job runs, the running process
// holds the job's mutex "Global\MergeRunnerJob_%u"; a stop from any process
// sets the job's event "Global\MergeRunnerStop_%u", which the merge tests
// between blocks. A stopped merge leaves the driver's journal; starting the
// job again continues it.
//
// The calls (pointer-sized arguments and results):
//   QxJMCreateJobMon(job, 0, 1)            a new job record; 1, or 0 when it
//                                          cannot be written or the job runs
//   QxJMSaveJS(job, const MergeJobScript*) the job's destination, range and type
//   QxJMStartJob(job, 0, ...)              runs the job on the calling thread
//                                          to its end; the merge's result.
//                                          The range's sessions are merge-
//                                          locked (session lock manager) for
//                                          the run: ERROR_LOCK_FAILED, with
//                                          nothing merged, while another job
//                                          holds one of them; 87 for a range
//                                          that is empty or starts at 0
//   QxJMStopJob(job, 1, ...)               0, or ERROR_NOT_FOUND when the job
//                                          does not run
//   QxJMRetrieveActiveJob(job, MergeJobState*)  0 or ERROR_NOT_FOUND
//   QxJMReleaseJobMon(job)                 removes a job that does not run; 1 or 0
//   QxJMIsJobAvailable(quad, job, 0)       0 when no job of this module runs
//                                          on the destination quad->first,
//                                          ERROR_BUSY when one does
#pragma once

#include <cstddef>
#include <cstdint>

#include "CoreApiStringQuad.h"
#include "WinTypes.h"

// What the job merges (536 bytes).
struct MergeJobScript {
    char16_t wszRoot[260];  // 0   destination root, zero-terminated
    DWORD dwFirst;          // 520 first and last session of the range
    DWORD dwLast;           // 524 (0 and 0: continue a cut merge)
    DWORD dwType;           // 528 merge type of the storage library (1 to 4)
    DWORD dwReserved;       // 532
};
static_assert(sizeof(MergeJobScript) == 536);
static_assert(offsetof(MergeJobScript, dwFirst) == 520);
static_assert(offsetof(MergeJobScript, dwType) == 528);

enum MergeJobStatus : DWORD {
    kMergeJobCreated = 0,
    kMergeJobRunning = 1,
    kMergeJobFinished = 2,
    kMergeJobStopped = 3,
    kMergeJobFailed = 4,
    // The record says running but no process holds the job (it died).
    kMergeJobCrashed = 5,
};

// The job's state as the state file holds it (584 bytes, little-endian).
struct MergeJobState {
    DWORD dwVersion;          // 0   1
    DWORD dwJob;              // 4
    DWORD dwStatus;           // 8   MergeJobStatus
    DWORD dwResult;           // 12  the merge's result once ended
    DWORD dwPid;              // 16  the running process
    DWORD dwReserved;         // 20
    ULONGLONG ullTotalBytes;  // 24  bytes to merge (plan)
    ULONGLONG ullDoneBytes;   // 32  bytes merged so far
    MergeJobScript script;    // 40
    BYTE reserved[8];         // 576
};
static_assert(sizeof(MergeJobState) == 584);
static_assert(offsetof(MergeJobState, ullTotalBytes) == 24);
static_assert(offsetof(MergeJobState, script) == 40);

// Tests: while the file NOX_MERGERUNNER_PAUSE_FILE names exists, a running
// merge waits between blocks (a stop still ends it).

// The module's exports, which CoreApi's merge bridge binds by name.
#pragma GCC visibility push(default)
extern "C" {

uintptr_t QxJMCreateJobMon(uintptr_t job, uintptr_t, uintptr_t);
uintptr_t QxJMSaveJS(uintptr_t job, uintptr_t script);
uintptr_t QxJMStartJob(uintptr_t job, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uint32_t);
uintptr_t QxJMStopJob(uintptr_t job, uintptr_t, uintptr_t, uintptr_t);
uintptr_t QxJMRetrieveActiveJob(uintptr_t job, uintptr_t out);
uintptr_t QxJMReleaseJobMon(uintptr_t job);
uintptr_t QxJMIsJobAvailable(const StringQuad* quad, uint32_t, uintptr_t);

}  // extern "C"
#pragma GCC visibility pop

using PFN_QxJMCreateJobMon = decltype(&QxJMCreateJobMon);
using PFN_QxJMSaveJS = decltype(&QxJMSaveJS);
using PFN_QxJMStartJob = decltype(&QxJMStartJob);
using PFN_QxJMStopJob = decltype(&QxJMStopJob);
using PFN_QxJMRetrieveActiveJob = decltype(&QxJMRetrieveActiveJob);
using PFN_QxJMReleaseJobMon = decltype(&QxJMReleaseJobMon);
using PFN_QxJMIsJobAvailable = decltype(&QxJMIsJobAvailable);
// A merge module may also export QxJMGetSessNumListForNextMerge, of the same
// form as QxJMIsJobAvailable; this one does not.
using PFN_QxJMGetSessNumListForNextMerge = PFN_QxJMIsJobAvailable;
