// The backup-information sync cache: each backup job recorded in the backup
// history and each purge reported by an outside caller is appended to
// <install>\DataSync\data_sync_cache.xml while "backupJobFullSyncFinished.mark"
// exists; the central management service takes the records through
// __QxGetCacheFile4Sync, deletes the transfer file with
// __QxDeleteCacheFile4Sync, asks for a file of the whole history with
// __QxReSyncFullData and keeps a first-synchronisation marker on the node.
// The files are RecoveryCore's cache files (BackupInfoCache.h).
//
// Files of the data-sync folder (which this member creates when missing):
//   data_sync_cache.xml        the cache: records not yet handed over
//   data_sync_cache_trans.xml  the transfer file: handed over, not yet deleted
//   data_sync_cache_full.xml   every history record, rebuilt on request
//   firstSyncCalled            exists once the service marked its first synchronisation
// A hand-over either moves the cache to the transfer file or merges it into
// the transfer file that is still there; either way a new empty cache takes
// its place, so each record is handed over exactly once.
//
// One instance per process, made on first use and kept; its paths are built
// again at every GetInstance (the data-sync folder re-created when missing).
// Its methods may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "BackupInfoRecord.h"
#include "CoreFuncsDataSync.h"
#include "WinTypes.h"

class QxBackupCacheManager {
public:
    // The paths of one request, taken together.
    struct Paths {
        std::wstring installFolder;  // <install>\ (with its trailing separator)
        std::wstring dataSyncFolder;
        std::wstring historyFolder;
        std::wstring cacheFile;
        std::wstring firstSyncMarker;
        std::wstring transFile;
        std::wstring fullFile;
        std::wstring markFile;
    };

    // The instance with its paths built for this request; null when they
    // cannot be built (no installation path, or "DataSync" cannot be made a
    // folder). The instance itself is never destroyed, so a thread that
    // holds it is never left with a dangling one.
    static QxBackupCacheManager* GetInstance();

    // Builds the folder and the paths: 0 or 1.
    DWORD setCachePath();
    Paths GetPaths() const;

    // Adds a record to the cache while the mark exists: 0 when added or not
    // to be added; else 1 (no cache could be started, or the mutex cannot be
    // had) or RecoveryCore's code.
    DWORD UpdateNewBackupRecord(const BackupInfoRecord& record, const wchar_t* subfolder);
    DWORD UpdatePurgeBackupRecord(LONG number, uintptr_t value);
    // Starts a new empty cache file under the cache mutex: RecoveryCore's code, or 1.
    DWORD CreateNextCacheFile();
    // The hand-over under both mutexes: 0 when the transfer file holds what
    // there is to take, 1 when there is nothing, else the error.
    DWORD PrepareCacheFileForTransfer();
    // 0 with the transfer file's path, or 1 with an empty path.
    DWORD GetCacheFileForTransfer(std::wstring& path);
    // Deletes the transfer file under its mutex: 0 (also when there is none), else 1.
    DWORD DeleteCacheFileForTransfer();

    // The full synchronisation: 0 with the full file's path (empty when there
    // is no history folder), else 1.
    DWORD GetAllBackupInfo2CacheFile(std::wstring& path);
    // Copies the history files of the history folder / of one subfolder of it
    // into the full file: 0 with their count, else 1.
    DWORD GetLocalBackupInfo(DWORD& count);
    DWORD GetBackupInfoByUniqueID(const std::wstring& subfolder, DWORD& count);

    // True while the first-synchronisation marker does not exist.
    bool IsFirstSyncCalled();
    // Appends "FirstSyncIsCalled" to the marker: 0, else the error.
    DWORD MarkFirstSyncCalled();

private:
    QxBackupCacheManager() = default;
    QxBackupCacheManager(const QxBackupCacheManager&) = delete;
    QxBackupCacheManager& operator=(const QxBackupCacheManager&) = delete;

    DWORD CreateNextCacheFileLocked(const Paths& p);
    DWORD CopyFolder(const Paths& p, const std::wstring& folder, const std::wstring& subfolder, DWORD& count,
                     const wchar_t* fn);
    template <class F>
    DWORD AddRecord(const wchar_t* fn, F&& add);

    mutable std::mutex m_pathLock;  // guards m_paths
    Paths m_paths;
};
