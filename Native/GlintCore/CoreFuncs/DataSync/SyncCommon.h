// What the three data-sync caches share: their module log, the data-sync
// folder of the installation, the names of their files and mutexes, the
// named-mutex guard, the steps on their XML files and the hand-over, and the
// folder listings and copies of the full synchronisation.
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

#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Files.h"
#include "KernelObjects.h"
#include "ModuleLog.h"
#include "Runtime/XmlParserApi.h"
#include "ScopedNamedMutex.h"
#include "WinTypes.h"

namespace datasync {

// The module log of the data-sync caches ("CoreFuncs").
CModuleLog& SyncLog();

// The process's one T, made on the first call that gets one: constructed,
// then its paths set (T::setPath() answers 0; else it is not kept and a later
// call tries again). Made under a lock of T's own, so that only one thread
// ever makes it. T names this function its friend.
template <class T>
T* SyncInstance() {
    static std::mutex lock;
    static T* instance = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    if (!instance) {
        std::unique_ptr<T> made(new (std::nothrow) T());
        if (made && made->setPath() == 0) instance = made.release();
    }
    return instance;
}

// ---- Folder and files ------------------------------------------------------------------------

// One folder's entries in the order of Windows names (upper-cased ordinal),
// so that "in listing order" is the same on every host.
DWORD ListFolderSorted(const std::wstring& folder, std::vector<plat::DirEntry>* entries);

inline constexpr const wchar_t* kDataSyncFolderName = L"DataSync";
inline constexpr const wchar_t* kHistoryFolderName = L"BackupHistory";

// folder + "\" + name, the "\" left out when folder already ends with "\" or "/".
std::wstring JoinSyncPath(const std::wstring& folder, const std::wstring& name);

// The files a member keeps in <install>\DataSync: its cache, the transfer
// file, the full synchronisation file (null for a member without one) and the
// marker of a finished full synchronisation.
struct SyncFileNames {
    const wchar_t* cache;
    const wchar_t* trans;
    const wchar_t* full;
    const wchar_t* mark;
};
// Where they are, with the history folder <install>\BackupHistory.
struct SyncFilePaths {
    std::wstring history;
    std::wstring cache;
    std::wstring trans;
    std::wstring full;  // empty for a member without one
    std::wstring mark;
};
// 0 with the paths of the member's files; 1 without an installation path
// (logged under fn, as GetInstallPathForSync does).
DWORD SyncFilesIn(const std::wstring& fn, const SyncFileNames& names, SyncFilePaths* out);
// The installation path from QxGetInstallPath (which logs its own failures).
// 0 or its error.
DWORD GetInstallPathForSync(std::wstring& path);
// The same for a cache setting its paths: a failure is also logged as
// "<fn>: Failed to get Installation path!!(dwRet = <code>)".
DWORD GetInstallPathForSync(std::wstring& path, const std::wstring& fn);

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
    void Unlock() { m_lock.reset(); }
    bool Held() const { return m_lock != nullptr; }

private:
    std::unique_ptr<plat::ScopedNamedMutex> m_lock;  // held while set
};

// The error of a failed Lock, never 0.
DWORD LockError();

// ---- XML files (through XmlParseLib) -------------------------------------------------------------
// fn names the caller in the log lines. REQUIRES: the parser exists
// (GetXmlParserApi succeeded) and the caller holds the parser's own lock.

// Reads the file's tree, whose root must be named rootName. A failure is
// logged "%s: Cannot init xml parser[%s]" (the open) or "%s: Fail to set xml
// root" (the parse) and its code returned.
DWORD ReadSyncFile(CXmlParserApi& xml, const std::wstring& fn, const std::wstring& path, const wchar_t* rootName,
                   XmlParserNode& root);
// Writes the tree as the file. A failure is logged "%s: Cannot init xml
// parser[%s]" (the open) or "%s: Fail to save xml file[%s]" (setting the root
// or saving) and its code returned.
DWORD SaveSyncFile(CXmlParserApi& xml, const std::wstring& fn, const std::wstring& path, const XmlParserNode& root);
// Appends record as the last child of the file's root: ReadSyncFile, then
// SaveSyncFile. REQUIRES also: the file's mutex.
DWORD AppendToSyncFile(CXmlParserApi& xml, const std::wstring& fn, const std::wstring& path, const wchar_t* rootName,
                       const XmlParserNode& record);
// Writes a file whose root, named rootName, is empty. Makes sure of the parser
// itself (failure: "%s: fail to GetXmlParserApi"); a failing step is logged
// "%s: Cannot init xml parser[%s]", "%s: Fail to set xml root" or "%s: Fail to
// save xml file[%s]". 0 or the failing code. REQUIRES: the parser's lock and
// the file's mutex (not an existing parser).
DWORD CreateEmptySyncFile(CXmlParserApi& xml, const std::wstring& fn, const std::wstring& path,
                          const wchar_t* rootName);

// ---- Hand-over ---------------------------------------------------------------------------------

// Turns the cache into the transfer file in one rename (never over an
// existing file), so that no record is in both at any moment, and flushes
// their folder. 0, or the rename's error, logged "%s: Cannot move [%s] to
// [%s]". REQUIRES: the cache and transfer mutexes.
DWORD MoveCacheToTransfer(const std::wstring& fn, const std::wstring& cache, const std::wstring& transfer);
// Deletes the file under the named mutex: 0 (when missingIsFine, also when
// there is no file), else 1. A mutex that cannot be had is logged with
// lockFailedFormat (one %s: fn), a failed delete "%s: Cannot delete [%s]".
DWORD DeleteSyncFile(const std::wstring& fn, const wchar_t* mutexName, const wchar_t* lockFailedFormat,
                     const std::wstring& path, bool missingIsFine);

// ---- Listings ------------------------------------------------------------------------------------

// Result of a listing: the folder's entries in the order of Windows names
// (upper-cased ordinal), so that "in listing order" is the same on every host
// (ListFolderSorted). 0,
// ERROR_PATH_NOT_FOUND / ERROR_FILE_NOT_FOUND when the folder is missing, or
// the files layer's error.
inline DWORD ListFolder(const std::wstring& folder, std::vector<plat::DirEntry>* entries) {
    return ListFolderSorted(folder, entries);
}
// The files (not folders) of the folder whose names start with prefix and end
// with suffix, compared without case, as a "<prefix>*<suffix>" search finds
// them. 0, also when none matches; else ListFolder's error.
DWORD ListFilesLike(const std::wstring& folder, const wchar_t* prefix, const wchar_t* suffix,
                    std::vector<plat::DirEntry>* entries);
// True for the errors that only say a folder or file is not there.
inline bool IsNotFound(DWORD rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

// The full synchronisation's copy of one history folder: every file of folder
// named "<prefix>*<suffix>" (ListFilesLike), in listing order, goes into the
// full synchronisation file target by copy(file path, file name), which logs
// its own success or failure and answers true on success; count is the number
// copied. 0; 1 when a copy fails (target is then deleted, when it exists) or
// the folder cannot be listed: a file offered as complete must not leave
// records out. A failed listing is logged "%s: Fail to FindFirstFile[%s]"
// (detail level, the searched pattern); a folder that is not there holds
// nothing to copy (0).
DWORD CopyHistoryFolder(const std::wstring& fn, const std::wstring& folder, const wchar_t* prefix,
                        const wchar_t* suffix, const std::wstring& target,
                        const std::function<bool(const std::wstring& path, const std::wstring& name)>& copy,
                        DWORD& count);

}  // namespace datasync
