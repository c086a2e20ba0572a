// Shared pieces of the backup history folder (<install>\BackupHistory and its
// per-machine subfolders) and of the job configuration file beside it: which
// names are history files, the time a history record was written, the
// machine-wide locks of the writers, and the folder listing.
//
// The record time. Every age test and age comparison of the history reads the
// time at which a history record was written, which Windows keeps as the
// file's creation time. A host file's birth time cannot be set and is lost
// when a file is replaced atomically (a new file takes the old one's name), so
// this build keeps the record time in the file's last-write time: every writer
// of the history sets it when it writes a record and puts it back after it
// replaces one. Nothing else of the system rewrites a history file in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BackupInfoRecord.h"
#include "DataSync/SyncCommon.h"
#include "Files.h"
#include "KernelObjects.h"
#include "WinTypes.h"

namespace records {

// ERROR_BAD_ENVIRONMENT: the history folder is unknown or is not a folder.
constexpr DWORD kErrBadEnvironment = 10;

// 100-ns units per day.
constexpr uint64_t kFileTimeTicksPerDay = 864000000000ull;
constexpr uint64_t kFileTimeTicksPerSecond = 10000000ull;

// "BackupInfo*.xml", compared without case as the Windows listing did: the
// files of one history, numbered by RecordNumberOf.
bool IsBackupHistoryFileName(const std::wstring& name);
// The number of a history file: the text between "BackupInfo" and the last
// "." read as a decimal number (leading digits, 0 when there are none; an
// empty text counts as 1). Numbers beyond 2^31 - 1 are held there, so that
// the next number always fits the names written so far.
int64_t RecordNumberOf(const std::wstring& name);

// The names of the temporary files a writer of the history keeps beside its
// target while it writes. They never match IsBackupHistoryFileName; a writer
// holding the history lock removes those left by a process that died.
std::wstring NewTempPathIn(const std::wstring& folderWithSlash);
bool IsHistoryTempFileName(const std::wstring& name);

// The time a history record was written (see the top of this file).
uint64_t RecordTimeOf(const plat::FileInfo& info);
DWORD GetRecordTime(const std::wstring& path, uint64_t* ticks);
// Sets the record time (and the last-access time) of a file. A zero time
// leaves that time as it is.
DWORD SetRecordTimes(const std::wstring& path, const FILETIME& lastAccess, const FILETIME& recordTime);

// The history's listing and lock helpers are the sync cache's (SyncCommon.h).
using datasync::ListFolderSorted;
using ScopedNamedLock = plat::ScopedNamedMutex;

// Hands a record just written to the history to the backup-information sync
// cache (a null or empty subfolder for the machine's own history): 0, or the
// cache's code (1 when the cache cannot be had).
DWORD HandNewRecordToSyncCache(const BackupInfoRecord& record, const wchar_t* subfolder);

// Guards every change of the backup history folders (new records, retention,
// reservation, replacement).
extern const wchar_t* const kHistoryLockName;
// Guards the read-modify-write of BackupJob.cfg.
extern const wchar_t* const kJobConfigLockName;

}  // namespace records
