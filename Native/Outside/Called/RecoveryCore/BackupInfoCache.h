// RecoveryCore: the backup-information cache files that CoreFuncs hands to the
// central management service (the cache, the transfer file and the full
// synchronisation file of the data-sync folder).
//
// File form (UTF-8, written whole):
//   <BackupInfoCache Kind="1">                 1: the cache, 0: a full synchronisation
//     <BackupRecord Operation="ADD" SubFolder="..">
//       <BackupInfo ...>...</BackupInfo>       the record in the form of RecoveryCore.h
//     </BackupRecord>
//     <BackupRecord Operation="PURGE" Number="-3" Value="4096"/>
//   </BackupInfoCache>
// Records stay in the order they were added, oldest first. SubFolder is the
// history subfolder the record belongs to (empty for the machine's own).
//
// Every change rewrites the whole file atomically (a temporary file beside it,
// flushed and renamed over it): a reader or a crash sees the old or the new
// file, never a torn one. The functions take no lock: the caller serialises
// the writers of one file. Files are read bounded (kMaxBackupInfoCacheFileSize),
// without network access, document type declaration or entity expansion.
//
// Results: 0; 87 for an empty path; ERROR_FILE_TOO_LARGE; ERROR_INVALID_DATA
// for a file that is not of this form; 8; or the files layer's error (2 when a
// file to extend does not exist).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BackupInfoRecord.h"
#include "WinTypes.h"

// Larger cache files are refused; one record takes a few KB.
constexpr uint64_t kMaxBackupInfoCacheFileSize = 64ull << 20;

// What ListBackupInfoCacheFile tells of one record.
struct BackupInfoCacheEntry {
    std::wstring Operation;  // "ADD" or "PURGE"
    std::wstring SubFolder;  // ADD
    std::wstring BackupId;   // ADD: BackupDetail ID of the record
    std::wstring SessGuid;   // ADD: BackupDetail SessGuid
    std::wstring Number;     // PURGE: signed decimal text
    uint64_t Value = 0;      // PURGE: the pointer-sized value as given
};

extern "C" {

// Writes a new file of the given kind without records, replacing any file at path.
DWORD CreateBackupInfoCacheFile(const std::wstring& path, DWORD kind);
// Appends the record of one backup job (subfolder may be null) to the file.
DWORD AddNewBackupRecord2CacheFile(const std::wstring& cachePath, const BackupInfoRecord& record,
                                   const wchar_t* subfolder);
// Appends the record of one backup history file (the form of RecoveryCore.h)
// to the file; the history file's own errors are ReadBackupInfoXml's.
DWORD CopyBackupHistory2CacheFile(const std::wstring& historyFile, const std::wstring& targetPath,
                                  const std::wstring& subfolder);
// Appends the records of the cache, in order, to the transfer file. The cache
// is not changed.
DWORD MergeBackupInfoCacheFile(const std::wstring& cachePath, const std::wstring& transferPath);
// Appends a purge record: the number as signed decimal text and the value as given.
DWORD AddPurgeBackupRecord2CacheFile(const std::wstring& cachePath, const std::wstring& number, uintptr_t value);
// The records of a file, in order.
DWORD ListBackupInfoCacheFile(const std::wstring& path, std::vector<BackupInfoCacheEntry>* entries);

}  // extern "C"
