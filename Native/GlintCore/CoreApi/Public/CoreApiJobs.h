// The engine's job interface: starting backup, restore and copy jobs as job
// programs, cancelling them, finding them again after the caller restarted,
// job ids, running-job tests and the texts of result codes.
#pragma once

#include <string>
#include <vector>

#include "BackupInfoRecord.h"
#include "CoreApiJobMonitor.h"
#include "CoreApiJobScript.h"
#include "WinTypes.h"

// Mutexes the job programs hold for their whole run (CoreApi only opens them).
inline constexpr const wchar_t* kJobProcessMutexName = L"Global\\{8D902EBD-CD79-4f53-B33C-53B80F626322}.Mutex";
inline constexpr const wchar_t* kSessionScanMutexName =
    L"Global\\SessReclaim{DAC0F541-0636-4047-A7DE-3C61579366C7}.Mutex";
inline constexpr const wchar_t* kRecoveryVmMutexPrefix = L"Global\\JobVMR{980E8F47-00AB-49a2-BDA2-9E4E6749ADFD}.Mutex";
inline constexpr const wchar_t* kArchiveJobMutexName = L"Global\\{953E00D6-DE31-46c9-A56B-B7717C23CA5F}.Mutex";
inline constexpr const wchar_t* kArchiveRestoreJobMutexName = L"Global\\{369CC166-A227-409f-A372-CB92EAC95410}.Mutex";
inline constexpr const wchar_t* kArchivePurgeJobMutexName = L"Global\\{1904F7E5-40E6-42f8-8815-D7079361812E}.Mutex";
inline constexpr const wchar_t* kArchiveCatalogSyncJobMutexName =
    L"Global\\{C17557A1-5EB4-4487-87B2-82E15E109B75}.Mutex";

// Results of the launch exports.
constexpr DWORD kLaunchStarted = 0;
constexpr DWORD kLaunchCannotStart = 1;
constexpr DWORD kLaunchScriptNotSaved = 2;
constexpr DWORD kLaunchNoInstallPath = 3;
constexpr DWORD kLaunchNoWaiter = 4;
// A job id that a running job of this process, or a job folder of a job whose
// program still runs, already uses.
constexpr DWORD kLaunchJobIdInUse = 5;

// One job found running by QxRetrieveActiveJobs.
struct ActiveJobInfo {
    uint32_t ulJobId = 0;
    uint32_t ulParam = 0;
    uint32_t ulJobType = 0;
    uint32_t ulProcessId = 0;
    uint32_t ulMonitorId = 0;
    uint32_t ulJobAttribute = 0;
    std::wstring nodeName;
    std::wstring launcherInstanceUUID;
};

#pragma GCC visibility push(default)
extern "C" {

// ---- Job launch ----------------------------------------------------------------------------------
// Saves the record as the encrypted job script <install>\QxJobScript-%08u.xml,
// starts <module folder>/JobEngine with its path, creates and resets the job
// monitor, saves the job context and hands the job to a waiter thread. On 0
// (and 4) the record's strings and arrays belong to CoreApi and the record is
// zeroed; on every other result they stay with the caller.
DWORD QxBackup(_QXJOBSCRIPT* record);
DWORD QxRestore(_QXJOBSCRIPT* record, void* unused, BackupInfoRecord* history);
// Sets usJobType to 2, then as QxRestore.
DWORD QxCopy(_QXJOBSCRIPT* record, void* unused, BackupInfoRecord* history);
DWORD QxGetJobStatus();
DWORD QxSetJobstatus();

// ---- Cancel --------------------------------------------------------------------------------------
// Writes the cancel request (status 2, phase 6) into the job's monitor record,
// opened by name when name is given, else by the job id. 0 written or the job
// is not active; 1 already requested; 1 to 4 the record cannot be read;
// 0xFFFFFFFF for a job type that cannot be cancelled.
DWORD QxCancelJob(DWORD jobId, const wchar_t* name);

// ---- Jobs found again after a restart -------------------------------------------------------------
// Appends every job whose program still runs (from the job folders of
// <install>\BIN\temp) and watches each to its end; removes the folders of jobs
// that are gone. Always 0.
DWORD QxRetrieveActiveJobs(std::vector<ActiveJobInfo>* jobs);

// ---- Job ids, running jobs, texts ---------------------------------------------------------------
DWORD QxGetJobId(DWORD* id);
DWORD QxGetCurrentJobId();
DWORD QxCheckJobExist();
DWORD QxCheckRecoveryVMJobExist(const wchar_t* first, const wchar_t* second);
DWORD QxCheckArchivebackupJobExist();
DWORD QxCheckArchiveRestoreJobExist();
DWORD QxCheckArchivePurgeJobExist();
DWORD QxCheckArchiveCatalogSyncJobExist();
// 1 with the text of the code; 0 with the reason as the thread's last error.
DWORD QxGetErrorMsg(DWORD code, std::wstring* text);

// ---- Logs ----------------------------------------------------------------------------------------
// Moves the installation's log files (not the activity log) into the next
// <install>\logs\LogHistory<N> folder. Always 0.
DWORD QxMoveLogs();

}  // extern "C"
#pragma GCC visibility pop
