// The exports of the archive information database: queueing a backup session
// for archive and the decisions about it (called by job processes), and the
// schedule status updates, status queries and the clearing of pending jobs
// that CoreApi's archive exports pass on. Also the registry volume list
// "VolumeListForFull" (HKLM "SOFTWARE\ZQ\ZQ Lumeno Nox\QxArchiveDLL", a
// REG_MULTI_SZ), which the clearing fills and a successful queueing deletes,
// and the release of a session's archive lock through SessionKeeper.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ArchiveInfoDbXml.h"
#include "Destinations/NetConnInfo.h"
#include "Records/ArchiveJobScript.h"
#include "WinTypes.h"

inline constexpr const wchar_t* kQxArchiveDllKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\QxArchiveDLL";
inline constexpr const wchar_t* kVolumeListForFull = L"VolumeListForFull";

extern "C" {

// Queues the session for archive; when that succeeded, deletes
// VolumeListForFull (the next full backup has been taken). A session that
// cannot be found is not queued (ERROR_NOT_FOUND); a failed queueing keeps the
// volume list. The queueing's result, or the deletion's error.
DWORD QxUpdateArchiveInfoDbForBackup(const std::wstring* destination, DWORD sessionNumber, DWORD jobMethod);
DWORD QxSetArchiveJobScheduleStatusHelper(const NET_CONN_INFO* info, DWORD status, const _QXARCHIVEJOBSCRIPT* script,
                                          int64_t archived, int64_t copied);
DWORD QxGetArchiveJobByScheduleStatusHelper(const NET_CONN_INFO* info, DWORD status,
                                            std::vector<ARCHIVE_JOB_REC>& records, DWORD firstOnly);
// 1 when the session is to be archived, else 0. A 0 that is no answer (the
// decision could not be read or recorded) leaves the error as the thread's
// last error; a real answer leaves last error 0.
DWORD CanISubmitArchiveForThisSession(const std::wstring* destination, DWORD sessionNumber);
DWORD QxGetLastArchiveJobStatusHelper(const NET_CONN_INFO* info, std::vector<ARCHIVE_JOB_REC>& records);
DWORD QxGetNextScheduleArchiveJobInfoHelper(const NET_CONN_INFO* info, std::vector<ARCHIVE_JOB_REC>& records);
DWORD GetLastSuccessfullBackupSession(const std::wstring* destination);
// Moves every pending record to 8 (releasing each session's archive lock),
// resets the backup counter and, when a record was cleared, adds the fixed
// volumes to VolumeListForFull. 0, the reader's or writer's error, or the
// registry's error when the volume list could not be stored.
DWORD QxClearPendingArchiveJobsHelper(const NET_CONN_INFO* info);

}  // extern "C"

// Takes the session's archive lock through SessionKeeper and releases it.
// The lock result; 126 when SessionKeeper cannot be loaded, 127 when it lacks
// CreateIQxSessLck.
DWORD DoReleaseSessionLock(const std::wstring& destination, DWORD sessionNumber);
// SessionKeeper's file (tests point it elsewhere; empty: the installed one).
void SetSessionKeeperPathForTests(const std::wstring& path);

// VolumeListForFull: read (0, or 8, 13, or the registry's error), merged with
// new volumes (the new ones first, then the old ones not among them), and the
// machine's fixed volumes.
DWORD ReadVolumeListForFull(std::vector<std::wstring>& volumes);
DWORD MergeVolumeListForFull(const std::vector<std::wstring>& volumes);
void ListFixedVolumes(std::vector<std::wstring>& volumes);
