/*
 * Keeps a cache of backup record changes, hands it over as a transfer file, and rebuilds a full
 * copy from the history folder. New and purged records enter through AddRecord;
 * PrepareCacheFileForTransfer then moves or merges the cache, and GetCacheFileForTransfer reports
 * the resulting path. GetAllBackupInfo2CacheFile works apart from these, on its own file and
 * mutex. The methods work on copies of m_paths, which GetInstance refreshes. Separate named
 * mutexes guard the cache, the transfer file and the full file, and the exports at the end wrap
 * these steps for outside callers.
 */
#include "DataSync/BackupCacheManager.h"

#include <new>

#include "BackupInfoCache.h"
#include "CoreFuncsMain.h"
#include "DataSync/SyncCommon.h"
#include "Errors.h"
#include "Files.h"
#include "ModuleLog.h"

using datasync::CSyncMutexLock;
using datasync::LockError;
using datasync::SyncLog;

namespace {

constexpr datasync::SyncFileNames kFiles{L"data_sync_cache.xml", L"data_sync_cache_trans.xml",
                                         L"data_sync_cache_full.xml", L"backupJobFullSyncFinished.mark"};
constexpr const wchar_t* kFirstSyncName = L"firstSyncCalled";
constexpr const char kFirstSyncText[] = "FirstSyncIsCalled";
// The kind passed to CreateBackupInfoCacheFile: 1 for the cache of changes, 0 for the full
// synchronisation file.
constexpr DWORD kCacheKind = 1;
constexpr DWORD kFullKind = 0;

std::wstring Fn(const wchar_t* member) { return std::wstring(L"QxBackupCacheManager::") + member; }

}  // namespace

// Makes the instance once and keeps it, but runs setCachePath on every call, so the paths are read
// afresh and a DataSync folder that has since been removed is made again. When that fails the
// caller gets null while the instance stays, and the next call tries again.
QxBackupCacheManager* QxBackupCacheManager::GetInstance() {
    static std::mutex lock;
    static QxBackupCacheManager* instance = nullptr;
    const std::wstring fn = Fn(L"GetInstance");
    SyncLog().Log(kLogVerbose, 0, L"%s: enter ...", fn.c_str());
    std::lock_guard<std::mutex> guard(lock);
    if (!instance) instance = new (std::nothrow) QxBackupCacheManager();
    if (!instance) return nullptr;
    if (instance->setCachePath()) {
        SyncLog().Log(kLogError, 0, L"%s: call m_cache_manager->setCachePath() failed!", fn.c_str());
        return nullptr;
    }
    return instance;
}

// Returns a copy because GetInstance on another thread may replace m_paths at any time. A method
// should take one copy at its start and use it throughout, so that its paths belong together.
QxBackupCacheManager::Paths QxBackupCacheManager::GetPaths() const {
    std::lock_guard<std::mutex> guard(m_pathLock);
    return m_paths;
}

DWORD QxBackupCacheManager::setCachePath() {
    const std::wstring fn = Fn(L"setCachePath");
    std::wstring install;
    if (datasync::GetInstallPathForSync(install, fn)) return 1;
    Paths p;
    p.installFolder = install;
    // The names below are appended directly, so the folder must end in a separator: "C:\App"
    // becomes "C:\App\", while "C:\App\" and "C:/App/" stay as they are.
    if (p.installFolder.back() != L'\\' && p.installFolder.back() != L'/') p.installFolder += L'\\';
    p.historyFolder = p.installFolder + datasync::kHistoryFolderName;
    p.dataSyncFolder = p.installFolder + datasync::kDataSyncFolderName;

    plat::FileInfo info;
    const DWORD rc = plat::Fs().GetInfo(p.dataSyncFolder, &info);
    if (rc) {
        // Another process may make it at the same moment: what counts is a folder afterwards.
        if (!CreateDirectoryW(p.dataSyncFolder) && !plat::IsDirectory(p.dataSyncFolder)) {
            SyncLog().Log(kLogError, GetLastError(), L"%s: Cannot create Data Sync folder[%s]", fn.c_str(),
                          p.dataSyncFolder.c_str());
            return 1;
        }
    } else if (!info.IsDirectory()) {
        SyncLog().Log(kLogError, 10, L"%s: [%s] is not a folder", fn.c_str(), p.dataSyncFolder.c_str());
        return 1;
    }
    p.cacheFile = datasync::JoinSyncPath(p.dataSyncFolder, kFiles.cache);
    p.firstSyncMarker = datasync::JoinSyncPath(p.dataSyncFolder, kFirstSyncName);
    p.transFile = datasync::JoinSyncPath(p.dataSyncFolder, kFiles.trans);
    p.fullFile = datasync::JoinSyncPath(p.dataSyncFolder, kFiles.full);
    p.markFile = datasync::JoinSyncPath(p.dataSyncFolder, kFiles.mark);
    // The set is built in a local and published in one step under the lock. Readers see the old
    // paths or the new ones, not a mixture, and an early failure keeps the old ones.
    std::lock_guard<std::mutex> guard(m_pathLock);
    m_paths = std::move(p);
    return 0;
}

// ---- Records -------------------------------------------------------------------------------------

DWORD QxBackupCacheManager::CreateNextCacheFileLocked(const Paths& p) {
    // REQUIRES: the cache mutex. It takes none itself, so AddRecord and
    // PrepareCacheFileForTransfer can call it inside the hold they already have.
    return CreateBackupInfoCacheFile(p.cacheFile, kCacheKind);
}

// The variant for callers that do not hold the cache mutex; 1 when it cannot be taken, else the
// code of the creation.
DWORD QxBackupCacheManager::CreateNextCacheFile() {
    const Paths p = GetPaths();
    CSyncMutexLock cacheLock;
    if (cacheLock.Lock(datasync::kBackupCacheMutex)) {
        SyncLog().Log(kLogError, LockError(), L"%s: Cannot lock the cache", Fn(L"CreateNextCacheFile").c_str());
        return 1;
    }
    return CreateNextCacheFileLocked(p);
}

// The common path of both record kinds: check the mark, lock the cache, create it if missing, then
// call add with its path. The result is 0 with nothing recorded when the mark is absent, 1 when
// the lock or the creation fails, and otherwise add's own code. member is the method name shown in
// the log.
template <class F>
DWORD QxBackupCacheManager::AddRecord(const wchar_t* member, F&& add) {
    const std::wstring fn = Fn(member);
    const Paths p = GetPaths();
    if (p.markFile.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Without the mark nothing is queued, and the method returns before taking the mutex.
    if (!plat::PathExists(p.markFile)) return 0;
    // Starting the cache and appending to it under one hold: a hand-over
    // between the two would only have moved an empty cache.
    CSyncMutexLock cacheLock;
    if (cacheLock.Lock(datasync::kBackupCacheMutex)) {
        SyncLog().Log(kLogError, LockError(), L"%s: Cannot lock the cache", fn.c_str());
        return 1;
    }
    if (!plat::PathExists(p.cacheFile)) {
        const DWORD rc = CreateNextCacheFileLocked(p);
        if (rc) {
            SyncLog().Log(kLogError, rc, L"%s: call m_cache_manager->CreateNextCacheFile() failed!", fn.c_str());
            return 1;
        }
    }
    const DWORD rc = add(p.cacheFile);
    if (rc) SyncLog().Log(kLogError, rc, L"%s: Cannot add the record to [%s]", fn.c_str(), p.cacheFile.c_str());
    return rc;
}

// The lambda may capture by reference because AddRecord calls it before returning; it must not be
// stored for later.
DWORD QxBackupCacheManager::UpdateNewBackupRecord(const BackupInfoRecord& record, const wchar_t* subfolder) {
    return AddRecord(L"UpdateNewBackupRecord",
                     [&](const std::wstring& cache) { return AddNewBackupRecord2CacheFile(cache, record, subfolder); });
}

// The number is passed on as signed decimal text, for example 42 as "42".
DWORD QxBackupCacheManager::UpdatePurgeBackupRecord(LONG number, uintptr_t value) {
    return AddRecord(L"UpdatePurgeBackupRecord", [&](const std::wstring& cache) {
        return AddPurgeBackupRecord2CacheFile(cache, std::to_wstring(number), value);
    });
}

// ---- Hand-over -----------------------------------------------------------------------------------

DWORD QxBackupCacheManager::PrepareCacheFileForTransfer() {
    // Leaves a transfer file in place and returns 0, or returns an error code. An existing
    // transfer file is kept and the cache, if there is one, is merged into it; without one the
    // cache itself is moved. Both mutexes are held throughout, the cache's first, so no record can
    // be added between the move or merge and the new cache.
    const std::wstring fn = Fn(L"PrepareCacheFileForTransfer");
    const Paths p = GetPaths();
    CSyncMutexLock cacheLock, transLock;
    if (cacheLock.Lock(datasync::kBackupCacheMutex)) {
        const DWORD rc = LockError();
        SyncLog().Log(kLogError, rc, L"%s: Cannot lock the cache", fn.c_str());
        return rc;
    }
    if (transLock.Lock(datasync::kBackupTransMutex)) {
        const DWORD rc = LockError();
        SyncLog().Log(kLogError, rc, L"%s: Cannot lock the transfer file", fn.c_str());
        return rc;
    }
    const bool hasCache = plat::PathExists(p.cacheFile);
    if (plat::PathExists(p.transFile)) {
        // The last hand-over was not deleted: it is offered again with the new records.
        if (!hasCache) return 0;
        DWORD rc = MergeBackupInfoCacheFile(p.cacheFile, p.transFile);
        // Returning here leaves the cache alone, so its records are still there for the next
        // attempt.
        if (rc) {
            SyncLog().Log(kLogError, rc, L"%s: Cannot merge [%s] into [%s]", fn.c_str(), p.cacheFile.c_str(),
                          p.transFile.c_str());
            return rc;
        }
        // The merged records now live in the transfer file only; a cache that
        // kept them would hand them over a second time.
        rc = CreateNextCacheFileLocked(p);
        if (rc) {
            SyncLog().Log(kLogError, rc, L"%s: Cannot start a new cache [%s]", fn.c_str(), p.cacheFile.c_str());
            // Deleting the cache serves as well as emptying it, since AddRecord creates a missing
            // one. The hand-over therefore still succeeds when the new cache could not be started
            // but the old one is gone. An error is returned when neither worked.
            const DWORD del = plat::Fs().Delete(p.cacheFile);
            if (del && !datasync::IsNotFound(del)) {
                SyncLog().Log(kLogError, del, L"%s: Cannot delete the merged cache [%s]", fn.c_str(),
                              p.cacheFile.c_str());
                return del;
            }
        }
        return 0;
    }
    // Neither file exists, so there is nothing to hand over; __QxGetCacheFile4Sync also returns 1
    // then.
    if (!hasCache) return 1;
    DWORD rc = datasync::MoveCacheToTransfer(fn, p.cacheFile, p.transFile);
    if (rc) return rc;
    // The records have already been moved at this point. If the new cache cannot be started, this
    // call reports the error, but a later call finds the transfer file without a cache and returns
    // 0.
    rc = CreateNextCacheFileLocked(p);
    if (rc) SyncLog().Log(kLogError, rc, L"%s: Cannot start a new cache [%s]", fn.c_str(), p.cacheFile.c_str());
    return rc;
}

// Checks that the file exists and does not prepare it, so PrepareCacheFileForTransfer has to run
// first. On 1, path is left unchanged.
DWORD QxBackupCacheManager::GetCacheFileForTransfer(std::wstring& path) {
    SyncLog().Log(kLogVerbose, 0, L"%s: enter ...", Fn(L"GetCacheFileForTransfer").c_str());
    const Paths p = GetPaths();
    if (!plat::PathExists(p.transFile)) return 1;
    path = p.transFile;
    return 0;
}

// Works under the transfer mutex and not the cache's, so AddRecord need not wait for the deletion.
DWORD QxBackupCacheManager::DeleteCacheFileForTransfer() {
    return datasync::DeleteSyncFile(Fn(L"DeleteCacheFileForTransfer"), datasync::kBackupTransMutex,
                                    L"%s: Cannot lock the transfer file", GetPaths().transFile, true);
}

// ---- Full synchronisation ------------------------------------------------------------------------

DWORD QxBackupCacheManager::CopyFolder(const Paths& p, const std::wstring& folder, const std::wstring& subfolder,
                                       DWORD& count, const wchar_t* member) {
    // Appends one folder's history files to the full file. It takes no lock and does not start
    // that file: GetAllBackupInfo2CacheFile does both before calling it. count is handed through
    // by reference, so one total can run over several folders.
    const std::wstring fn = Fn(member);
    return datasync::CopyHistoryFolder(
        fn, folder, L"BackupInfo", L".xml", p.fullFile,
        [&](const std::wstring& file, const std::wstring& name) {
            const DWORD rc = CopyBackupHistory2CacheFile(file, p.fullFile, subfolder);
            if (rc) {
                SyncLog().Log(kLogError, rc, L"%s: __CopyBackupHistory2CacheFile() failed! (from %s to %s)", fn.c_str(),
                              name.c_str(), p.fullFile.c_str());
                // False tells CopyHistoryFolder that this file was not copied.
                return false;
            }
            SyncLog().Log(kLogVerbose, 0, L"%s: Copy %s into %s succeeded!!", fn.c_str(), name.c_str(),
                          p.fullFile.c_str());
            return true;
        },
        count);
}

// The empty subfolder stands for the history folder itself, as opposed to one of its subfolders.
DWORD QxBackupCacheManager::GetLocalBackupInfo(DWORD& count) {
    const Paths p = GetPaths();
    return CopyFolder(p, p.historyFolder, std::wstring(), count, L"GetLocalBackupInfo");
}

// subfolder is used twice: to find the folder below the history folder, and as the value handed on
// with each file copied from it.
DWORD QxBackupCacheManager::GetBackupInfoByUniqueID(const std::wstring& subfolder, DWORD& count) {
    const Paths p = GetPaths();
    return CopyFolder(p, datasync::JoinSyncPath(p.historyFolder, subfolder), subfolder, count,
                      L"GetBackupInfoByUniqueID");
}

DWORD QxBackupCacheManager::GetAllBackupInfo2CacheFile(std::wstring& path) {
    const std::wstring fn = Fn(L"GetAllBackupInfo2CacheFile");
    // Cleared first and set only after the last folder was copied. A caller can thus tell three
    // results apart: 0 with a path, 0 with an empty path when there is no history, and 1 for a
    // failure.
    path.clear();
    const Paths p = GetPaths();
    // Two requests at once would rebuild one file over each other.
    CSyncMutexLock fullLock;
    if (fullLock.Lock(datasync::kBackupFullMutex)) {
        SyncLog().Log(kLogError, LockError(), L"%s: Cannot lock the full synchronisation file", fn.c_str());
        return 1;
    }
    std::vector<plat::DirEntry> entries;
    // Listed before the full file is started, so a missing or unreadable history folder leaves an
    // earlier full file untouched.
    DWORD rc = datasync::ListFolder(p.historyFolder, &entries);
    if (rc) {
        const std::wstring searched = datasync::JoinSyncPath(p.historyFolder, L"*");
        SyncLog().Log(kLogVerbose, rc, L"%s: Fail to FindFirstFile[%s]", fn.c_str(), searched.c_str());
        if (datasync::IsNotFound(rc)) return 0;  // no history yet: nothing to offer
        return 1;
    }
    // The file must be started before the copying, because CopyFolder appends to it folder by
    // folder.
    rc = CreateBackupInfoCacheFile(p.fullFile, kFullKind);
    if (rc) {
        SyncLog().Log(kLogError, rc, L"%s: Cannot start [%s]", fn.c_str(), p.fullFile.c_str());
        return 1;
    }
    DWORD count = 0;
    // Calls CopyFolder directly and not GetLocalBackupInfo, so that the whole run uses the one
    // copy of the paths taken above. The log still shows the name of that method.
    if (CopyFolder(p, p.historyFolder, std::wstring(), count, L"GetLocalBackupInfo")) {
        SyncLog().Log(kLogError, 0, L"%s: GetLocalBackupInfo() failed!", fn.c_str());
        return 1;
    }
    for (const plat::DirEntry& e : entries) {
        // Files at the top level were handled by the call above, so only subfolders are wanted
        // here. "." would copy the history folder a second time and ".." would lead out of it.
        // From ".", "..", "A" and "BackupInfo1.xml", just "A" is processed.
        if (!e.info.IsDirectory() || e.name == L"." || e.name == L"..") continue;
        if (CopyFolder(p, datasync::JoinSyncPath(p.historyFolder, e.name), e.name, count, L"GetBackupInfoByUniqueID")) {
            SyncLog().Log(kLogError, 0, L"%s: GetBackupInfoByUniqueID() failed! (%s)", fn.c_str(), e.name.c_str());
            return 1;
        }
        SyncLog().Log(kLogVerbose, 0, L"%s: Process %s succeeded!!", fn.c_str(), e.name.c_str());
    }
    path = p.fullFile;
    return 0;
}

// ---- First synchronisation -----------------------------------------------------------------------

bool QxBackupCacheManager::IsFirstSyncCalled() {
    // Goes by whether the marker file exists: true while it is absent, false once
    // MarkFirstSyncCalled has created it. False also covers a failed lock and an empty marker
    // path, so it does not prove that the marker is there.
    const Paths p = GetPaths();
    CSyncMutexLock transLock;
    if (transLock.Lock(datasync::kBackupTransMutex)) {
        SyncLog().Log(kLogError, LockError(), L"%s: Cannot lock the marker", Fn(L"IsFirstSyncCalled").c_str());
        return false;
    }
    if (p.firstSyncMarker.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return !plat::PathExists(p.firstSyncMarker);
}

DWORD QxBackupCacheManager::MarkFirstSyncCalled() {
    const std::wstring fn = Fn(L"MarkFirstSyncCalled");
    const Paths p = GetPaths();
    CSyncMutexLock transLock;
    // The marker has no mutex of its own; it shares the transfer file's with IsFirstSyncCalled.
    if (transLock.Lock(datasync::kBackupTransMutex)) {
        const DWORD rc = LockError();
        SyncLog().Log(kLogError, rc, L"%s: Cannot lock the marker", fn.c_str());
        return rc;
    }
    // OpenAlways creates the marker when it is missing and keeps the content of an existing one;
    // the file is then opened for writing alone.
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
    mode.read = false;
    mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    mode.sequential = true;
    std::unique_ptr<plat::IFile> file;
    DWORD rc = plat::Fs().Open(p.firstSyncMarker, mode, &file);
    uint64_t size = 0;
    if (!rc) rc = file->GetSize(&size);
    // Writes at the current end and leaves out the terminating null: the first call puts 17 bytes
    // at offset 0, and a second would add 17 more at offset 17. IsFirstSyncCalled tests for
    // existence, so a longer file changes nothing.
    if (!rc) rc = plat::WriteAll(*file, size, kFirstSyncText, sizeof kFirstSyncText - 1);
    if (rc) SyncLog().Log(kLogError, rc, L"%s: Cannot write [%s]", fn.c_str(), p.firstSyncMarker.c_str());
    return rc;
}

// ---- Exports -------------------------------------------------------------------------------------

extern "C" DWORD __QxGetCacheFile4Sync(std::wstring& path) {
    // Joins the two steps, preparing the transfer file and then reporting it, and turns any
    // preparation error into 1. The mutexes are released between the steps, so the second one
    // checks again that the file is still there.
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 1, [&]() -> DWORD {
        path.clear();
        QxBackupCacheManager* m = QxBackupCacheManager::GetInstance();
        if (!m) return 1;
        if (m->PrepareCacheFileForTransfer()) return 1;
        return m->GetCacheFileForTransfer(path);
    });
}

extern "C" DWORD __QxDeleteCacheFile4Sync() {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 1, []() -> DWORD {
        QxBackupCacheManager* m = QxBackupCacheManager::GetInstance();
        if (!m) return 1;
        return m->DeleteCacheFileForTransfer();
    });
}

// A result of 0 does not promise a file: path stays empty when there is no history folder.
extern "C" DWORD __QxReSyncFullData(std::wstring& path) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 1, [&]() -> DWORD {
        path.clear();
        QxBackupCacheManager* m = QxBackupCacheManager::GetInstance();
        if (!m) return 1;
        return m->GetAllBackupInfo2CacheFile(path);
    });
}

extern "C" std::wstring __QxGetNoxSysFolder() {
    // An empty string means that the instance or its paths could not be set up, or that an
    // exception escaped.
    return plat::GuardExport<std::wstring>(kCoreFuncsExports, std::wstring(), []() -> std::wstring {
        QxBackupCacheManager* m = QxBackupCacheManager::GetInstance();
        return m ? m->GetPaths().installFolder : std::wstring();
    });
}

// An escaped exception gives ERROR_NOT_ENOUGH_MEMORY whatever its cause, while 1 can be a missing
// instance or a failure inside AddRecord.
extern "C" DWORD __QxUpdatePurgeBackupRecord4Sync(LONG number, uintptr_t value) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        QxBackupCacheManager* m = QxBackupCacheManager::GetInstance();
        if (!m) return 1;
        return m->UpdatePurgeBackupRecord(number, value);
    });
}

extern "C" DWORD __QxUpdateNewBackupRecord4Sync(const BackupInfoRecord* record, const wchar_t* subfolder) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        // Checked before the instance is fetched, because the record is dereferenced below.
        if (!record) return ERROR_INVALID_PARAMETER;
        QxBackupCacheManager* m = QxBackupCacheManager::GetInstance();
        if (!m) return 1;
        return m->UpdateNewBackupRecord(*record, subfolder);
    });
}

extern "C" bool __QxIsFirstSyncCalled() {
    // A missing instance or an escaped exception gives false, the same answer as when the marker
    // exists.
    return plat::GuardExport<bool>(kCoreFuncsExports, false, []() -> bool {
        QxBackupCacheManager* m = QxBackupCacheManager::GetInstance();
        return m && m->IsFirstSyncCalled();
    });
}

extern "C" DWORD __QxMarkFirstSyncCalled() {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, []() -> DWORD {
        QxBackupCacheManager* m = QxBackupCacheManager::GetInstance();
        // 1 means that there is no instance; other non-zero codes come from the locking or the
        // writing of the marker, or from an escaped exception.
        if (!m) return 1;
        return m->MarkFirstSyncCalled();
    });
}
