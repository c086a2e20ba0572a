// What the three data-sync caches share: the data-sync folder of the
// installation, the names of their files and mutexes, the named-mutex guard
// and the folder listings of the full synchronisation.
//
// The central management service collects each node's records through three
// caches in <install>\DataSync, one per kind of record (backup information,
// archive jobs, VM information). Per cache: records are appended to the cache
// file while the kind's full-synchronisation mark exists; a hand-over turns
// the cache into the transfer file, which the service takes and then deletes.
//
// Every read-modify-write of a cache, transfer or full synchronisation file
// runs under the file's named mutex, and every file is replaced atomically, so
// that no record is lost or handed over twice and no reader sees a torn file.
// The mutexes are machine-wide (Global\): the service and the job processes
// that record changes may run in different log-on sessions.
#pragma once

#include <string>
#include <vector>

#include "Files.h"
#include "KernelObjects.h"
#include "WinTypes.h"

namespace datasync {

// ---- Folder and files ------------------------------------------------------------------------

inline constexpr const wchar_t* kDataSyncFolderName = L"DataSync";
inline constexpr const wchar_t* kHistoryFolderName = L"BackupHistory";

// folder + "\" + name, the "\" left out when folder already ends with "\" or "/".
std::wstring JoinSyncPath(const std::wstring& folder, const std::wstring& name);
// The installation path from QxGetInstallPath (which logs its own failures).
// 0 or its error.
DWORD GetInstallPathForSync(std::wstring& path);

// ---- Mutexes -------------------------------------------------------------------------------------

// Backup information: the cache; the transfer file and the first-synchronisation marker.
inline constexpr const wchar_t* kBackupCacheMutex = L"Global\\$$LOCK_CACHE_FILE$$";
inline constexpr const wchar_t* kBackupTransMutex = L"Global\\$$LOCK_CACHE_FILE_TRANS$$";
inline constexpr const wchar_t* kBackupFullMutex = L"Global\\$$LOCK_CACHE_FILE_FULL$$";
// Archive jobs.
inline constexpr const wchar_t* kArchiveCacheMutex = L"Global\\$$Archive$$";
inline constexpr const wchar_t* kArchiveTransMutex = L"Global\\$$ArchiveTrans$$";
// VM information.
inline constexpr const wchar_t* kVmInfoCacheMutex = L"Global\\$$VmInfo$$";
inline constexpr const wchar_t* kVmInfoTransMutex = L"Global\\$$VmInfoTrans$$";
inline constexpr const wchar_t* kVmInfoFullMutex = L"Global\\$$VmInfoFull$$";

// One acquisition of a named mutex with a handle of its own, so that threads
// of one process and other processes exclude each other alike. The mutex is
// waited for without time-out; one whose holder died counts as acquired (the
// files it guards are replaced atomically, so a dead holder leaves none torn).
// Released and closed on Unlock or destruction. The cache mutex of a member is
// always taken before its transfer mutex.
class CSyncMutexLock {
public:
    CSyncMutexLock() = default;
    ~CSyncMutexLock() { Unlock(); }
    CSyncMutexLock(const CSyncMutexLock&) = delete;
    CSyncMutexLock& operator=(const CSyncMutexLock&) = delete;

    // 0 once held; 1 when the mutex cannot be created or waited for (nothing
    // it guards may then be touched). The thread's last error tells why.
    DWORD Lock(const wchar_t* name);
    void Unlock();
    bool Held() const { return m_held; }

private:
    std::unique_ptr<plat::NamedMutex> m_mutex;
    bool m_held = false;
};

// ---- Listings ------------------------------------------------------------------------------------

// Result of a listing: the folder's entries in the order of Windows names
// (upper-cased ordinal), so that "in listing order" is the same on every host.
// 0, ERROR_PATH_NOT_FOUND / ERROR_FILE_NOT_FOUND when the folder is missing,
// or the files layer's error.
DWORD ListFolder(const std::wstring& folder, std::vector<plat::DirEntry>* entries);
// The files (not folders) of the folder whose names start with prefix and end
// with suffix, compared without case, as a "<prefix>*<suffix>" search finds
// them. 0, also when none matches; else ListFolder's error.
DWORD ListFilesLike(const std::wstring& folder, const wchar_t* prefix, const wchar_t* suffix,
                    std::vector<plat::DirEntry>* entries);
// True for the errors that only say a folder or file is not there.
inline bool IsNotFound(DWORD rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

}  // namespace datasync
