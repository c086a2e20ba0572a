// Archive jobs: ArchiveRunner run to its end with the job's encrypted archive
// job script, and the schedule state of archive jobs in a destination's
// archive database.
#pragma once

#include <cstdint>
#include <vector>

#include "ArchiveJobScript.h"
#include "CoreFuncsRecords.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

// Results of the archive job exports.
constexpr DWORD kArchiveJobRan = 0;  // whatever the program's exit code
constexpr DWORD kArchiveJobNotStarted = 1;
constexpr DWORD kArchiveJobScriptNotSaved = 2;
constexpr DWORD kArchiveJobNoInstallPath = 3;
constexpr DWORD kArchiveJobException = 0x80040205;

#pragma GCC visibility push(default)
extern "C" {

// Each sets the record's job type (8, 10, 9, 14), runs the archive program
// and returns after it ended, with its monitor settled and its script removed.
DWORD QxArchive(_QXARCHIVEJOBSCRIPT* record);
DWORD QxArchiveRestore(_QXARCHIVEJOBSCRIPT* record);
DWORD QxArchivePurge(_QXARCHIVEJOBSCRIPT* record);
DWORD QxArchiveCatalogSync(_QXARCHIVEJOBSCRIPT* record);

// The archive database's schedule calls. All but the first reach the
// destination under the service account for the call; the first needs a
// destination the caller has already reached.
DWORD QxSetArchiveJobScheduleStatus(const NET_CONN_INFO* info, DWORD status, const _QXARCHIVEJOBSCRIPT* script,
                                    int64_t archived, int64_t copied);
DWORD QxGetArchiveJobByScheduleStatus(const NET_CONN_INFO* info, DWORD status, std::vector<ARCHIVE_JOB_REC>& records,
                                      DWORD firstOnly);
DWORD QxGetLastArchiveJobStatus(const NET_CONN_INFO* info, std::vector<ARCHIVE_JOB_REC>& records);
DWORD QxGetNextScheduleArchiveJob(const NET_CONN_INFO* info, std::vector<ARCHIVE_JOB_REC>& records);
DWORD QxClearPendingArchiveJobs(const NET_CONN_INFO* info);

}  // extern "C"
#pragma GCC visibility pop
