// The data-sync caches of backup, archive and VM information that the
// central management service takes over: CoreFuncs' exports of that family.
#pragma once

#include <string>
#include <vector>

#include "NetConnInfo.h"
#include "WinTypes.h"

// What this header declares is the library's boundary: exported.
#pragma GCC visibility push(default)

// The session information record of the RecoveryCore library.
struct BackupInfoRecord;

extern "C" {

// ---- Archive information sync cache -------------------------------------------------------------
// The hand-over for the central management service (see GetCacheFileName4Trans).
std::wstring QxGetArchiveCacheFileName4Trans();
// 0 after the delete (also when there was no transfer file); 1 when the
// instance cannot be had, the mutex cannot be taken or the delete failed.
DWORD QxDeleteArchiveCacheFileTrans();

// ---- Backup information sync cache --------------------------------------------------------------
// 0 with the transfer file's path, 1 with an empty path (nothing to take, or failure).
DWORD __QxGetCacheFile4Sync(std::wstring& path);
// 0 after the delete (also when there was none); 1 when the instance cannot be
// had, the mutex cannot be taken or the file cannot be deleted.
DWORD __QxDeleteCacheFile4Sync();
// 0 with the full synchronisation file's path (empty when the history folder
// does not exist); 1 on failure.
DWORD __QxReSyncFullData(std::wstring& path);
// The installation folder with its trailing "\", empty when the instance cannot be had.
std::wstring __QxGetNoxSysFolder();
DWORD __QxUpdatePurgeBackupRecord4Sync(LONG number, uintptr_t value);
// 87 for a null record.
DWORD __QxUpdateNewBackupRecord4Sync(const BackupInfoRecord* record, const wchar_t* subfolder);
// True while the first-synchronisation marker does not exist; false when it
// exists or cannot be checked.
bool __QxIsFirstSyncCalled();
// 0 once the marker holds one more "FirstSyncIsCalled"; 1 when the instance
// cannot be had; else the error that kept it from being written.
DWORD __QxMarkFirstSyncCalled();

// ---- VM information sync cache ------------------------------------------------------------------
std::wstring QxGetCachedVmInfo4Trans();
// The full synchronisation file's path, "" when the history holds no VM
// information, "ERROR" on failure.
std::wstring QxGetAllVmInfo4Trans();
DWORD QxDeleteVmInfoTransFile();
DWORD QxDeleteAllVmInfoTransFile();

}  // extern "C"
#pragma GCC visibility pop
