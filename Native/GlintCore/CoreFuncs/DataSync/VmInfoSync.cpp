/*
 * Keeps VM information records in a cache file, renames that file to a transfer file for
 * hand-over, and rebuilds a separate full file from the history folder. Writers and the hand-over
 * meet on the cache's named mutex, while the transfer file and the full file each have a mutex of
 * their own. Below these, m_parserLock admits one thread at a time to the XML parser; it is taken
 * last and held for a single file operation. The exported functions at the end fetch the shared
 * instance and turn its codes into a path, an empty string, "ERROR" or a number.
 */
#include "DataSync/VmInfoSync.h"

#include <memory>
#include <new>

#include "CoreFuncsMain.h"
#include "DataSync/SyncCommon.h"
#include "Errors.h"
#include "Files.h"

using datasync::CSyncMutexLock;
using datasync::LockError;
using datasync::SyncLog;

namespace {

constexpr const wchar_t* kListRoot = L"VMInfoLst";
constexpr const wchar_t* kRecordRoot = L"VMInfoXml";
constexpr datasync::SyncFileNames kFiles{L"data_sync_vminfo.xml", L"data_sync_vminfo_trans.xml",
                                         L"data_sync_vminfo_full.xml", L"vsPhereFullSyncFinished.mark"};
constexpr const wchar_t* kError = L"ERROR";
constexpr DWORD kFailed = 0xFFFFFFFFu;
// Keeps an empty history apart from a failure (1): QxGetAllVmInfo4Trans answers this code with an
// empty string and other nonzero codes with "ERROR".
constexpr DWORD kNothingCopied = 999;

std::wstring Fn(const wchar_t* member) { return std::wstring(L"QxBackupVMInfoSync::") + member; }

}  // namespace

QxBackupVMInfoSync::QxBackupVMInfoSync() : m_xml(L"QxBackupVMInfoSync") {}

QxBackupVMInfoSync* QxBackupVMInfoSync::GetInstance() {
    SyncLog().Log(kLogVerbose, 0, L"%s: enter ...", Fn(L"GetInstance").c_str());
    return datasync::SyncInstance<QxBackupVMInfoSync>();
}

// Fills m_files, which the other methods read without a lock, so the paths must not change once
// other threads can reach the instance.
DWORD QxBackupVMInfoSync::setPath() { return datasync::SyncFilesIn(Fn(L"setPath"), kFiles, &m_files); }

DWORD QxBackupVMInfoSync::GetXmlParserApi() { return m_xml.GetXmlParserApi(SyncLog()); }

void QxBackupVMInfoSync::ConvertVmInfoXml2Node(const VMInfoRecord& record, XmlParserNode& tree) {
    tree = VmInfoToTree(record);
}

// ---- Files ---------------------------------------------------------------------------------------

DWORD QxBackupVMInfoSync::CreateEmptyVMinfoSyncFile(const std::wstring& path) {
    // std::mutex is not recursive, so a caller must not hold m_parserLock here.
    // AddVmInfo2CacheFile() and GetAllBackupVmInfo2CacheFile() come with only the file's named
    // mutex.
    std::lock_guard<std::mutex> guard(m_parserLock);
    return datasync::CreateEmptySyncFile(m_xml, Fn(L"CreateEmptyVMinfoSyncFile"), path, kListRoot);
}

DWORD QxBackupVMInfoSync::UpdateNewBackupVMInfo(const std::wstring& path, const XmlParserNode& tree) {
    const std::wstring fn = Fn(L"UpdateNewBackupVMInfo");
    // Covers loading the parser API as well as the append, since both work on m_xml. As above, the
    // caller must not hold this lock already.
    std::lock_guard<std::mutex> guard(m_parserLock);
    DWORD rc = GetXmlParserApi();
    if (rc) {
        SyncLog().Log(kLogError, rc, L"%s: GetXmlParserApi() failed", fn.c_str());
        return kFailed;
    }
    return datasync::AppendToSyncFile(m_xml, fn, path, kListRoot, tree);
}

DWORD QxBackupVMInfoSync::AddVmInfo2CacheFile(const VMInfoRecord& record) {
    const std::wstring fn = Fn(L"AddVmInfo2CacheFile");
    // Without a mark path the record is left out with result 0, just as for a missing mark; the
    // last error is what tells the two apart.
    if (m_files.mark.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Records reach the cache only after a full synchronisation has finished.
    if (!plat::PathExists(m_files.mark)) return 0;
    // Held until the append is done, so GetCachedVmInfo4Trans(), which takes the same mutex,
    // cannot rename the cache between the existence check and the write.
    CSyncMutexLock cacheLock;
    if (cacheLock.Lock(datasync::kVmInfoCacheMutex)) {
        SyncLog().Log(kLogError, LockError(), L"%s: LockVmInfo() failed", fn.c_str());
        return kFailed;
    }
    // A missing cache is normal, because each hand-over renames it away. The creation runs only
    // when the file is absent, so records already waiting are not overwritten.
    if (!plat::PathExists(m_files.cache) && CreateEmptyVMinfoSyncFile(m_files.cache)) {
        SyncLog().Log(kLogError, 0, L"%s: CreateEmptyVMinfoSyncFile() failed", fn.c_str());
        return kFailed;
    }
    XmlParserNode tree;
    ConvertVmInfoXml2Node(record, tree);
    return UpdateNewBackupVMInfo(m_files.cache, tree);
}

std::wstring QxBackupVMInfoSync::GetCachedVmInfo4Trans() {
    const std::wstring fn = Fn(L"GetCachedVmInfo4Trans");
    // The cache mutex comes first, then the transfer mutex. Code that needs both must keep this
    // order, or two threads could each wait for the other; the delete of the transfer file takes
    // only the second.
    CSyncMutexLock cacheLock, transLock;
    if (cacheLock.Lock(datasync::kVmInfoCacheMutex)) {
        SyncLog().Log(kLogError, LockError(), L"%s: LockVmInfo() failed", fn.c_str());
        return kError;
    }
    if (transLock.Lock(datasync::kVmInfoTransMutex)) {
        // The code is read before Unlock(), so that the release cannot change what is logged.
        const DWORD error = LockError();
        cacheLock.Unlock();
        SyncLog().Log(kLogError, error, L"%s: LockVmInfoTrans() failed", fn.c_str());
        return kError;
    }
    // An earlier hand-over not deleted yet is offered again; new records wait
    // in the cache for the next one.
    if (plat::PathExists(m_files.trans)) return m_files.trans;
    // Neither file exists, so there is nothing to hand over; the empty string keeps this apart
    // from "ERROR".
    if (!plat::PathExists(m_files.cache)) return std::wstring();
    if (datasync::MoveCacheToTransfer(fn, m_files.cache, m_files.trans)) return kError;
    return m_files.trans;
}

DWORD QxBackupVMInfoSync::DeleteVmInfoTransFile() {
    return datasync::DeleteSyncFile(Fn(L"DeleteVmInfoTransFile"), datasync::kVmInfoTransMutex,
                                    L"%s: LockVmInfoTrans() failed", m_files.trans, false);
}

DWORD QxBackupVMInfoSync::DeleteAllVmInfoTransFile() {
    return datasync::DeleteSyncFile(Fn(L"DeleteAllVmInfoTransFile"), datasync::kVmInfoFullMutex,
                                    L"%s: Cannot lock the full synchronisation file", m_files.full, false);
}

// ---- Full synchronisation ------------------------------------------------------------------------

DWORD QxBackupVMInfoSync::UpdateNewBackupVMInfoByHistoryFile(const std::wstring& file, const std::wstring& target) {
    const std::wstring fn = Fn(L"UpdateNewBackupVMInfoByHistoryFile");
    XmlParserNode tree;
    {
        // The inner block ends the lock before UpdateNewBackupVMInfo() takes the same mutex;
        // holding it across that call would make the thread wait for itself. The tree is declared
        // outside because it is needed after the block.
        std::lock_guard<std::mutex> guard(m_parserLock);
        DWORD rc = GetXmlParserApi();
        if (rc) {
            SyncLog().Log(kLogError, rc, L"%s: GetXmlParserApi() failed", fn.c_str());
            return kFailed;
        }
        rc = datasync::ReadSyncFile(m_xml, fn, file, kRecordRoot, tree);
        if (rc) return rc;
    }
    // The element goes over as it stands in the history file.
    if (UpdateNewBackupVMInfo(target, tree)) {
        SyncLog().Log(kLogError, 0, L"%s: UpdateNewBackupVMInfo() failed", fn.c_str());
        return kFailed;
    }
    return 0;
}

DWORD QxBackupVMInfoSync::GetBackupVmInfoByPath(const std::wstring& folder, DWORD& count, const std::wstring& target) {
    const std::wstring fn = Fn(L"GetBackupVmInfoByPath");
    return datasync::CopyHistoryFolder(
        fn, folder, L"VmInfo", L".xml", target,
        [&](const std::wstring& file, const std::wstring&) {
            if (UpdateNewBackupVMInfoByHistoryFile(file, target)) {
                SyncLog().Log(kLogError, 0, L"%s: UpdateNewBackupVMInfoByHistoryFile() failed! (from %s to %s)",
                              fn.c_str(), file.c_str(), target.c_str());
                return false;
            }
            SyncLog().Log(kLogVerbose, 0, L"%s: Copy %s into %s succeeded!!", fn.c_str(), file.c_str(), target.c_str());
            return true;
        },
        count);
}

DWORD QxBackupVMInfoSync::GetAllBackupVmInfo2CacheFile(const std::wstring& fullPath) {
    const std::wstring fn = Fn(L"GetAllBackupVmInfo2CacheFile");
    // Two requests at once would rebuild one file over each other.
    CSyncMutexLock fullLock;
    if (fullLock.Lock(datasync::kVmInfoFullMutex)) {
        SyncLog().Log(kLogError, LockError(), L"%s: Cannot lock the full synchronisation file", fn.c_str());
        return 1;
    }
    std::vector<plat::DirEntry> entries;
    // The listing comes before the target is created, so a history folder that cannot be read ends
    // the request with the previous full file untouched.
    DWORD rc = datasync::ListFolder(m_files.history, &entries);
    if (rc) {
        SyncLog().Log(kLogVerbose, rc, L"%s: Fail to FindFirstFile[%s]", fn.c_str(),
                      datasync::JoinSyncPath(m_files.history, L"*").c_str());
        if (!datasync::IsNotFound(rc)) return 1;
        entries.clear();  // no history yet: an empty file, never one left from an earlier request
    }
    if (CreateEmptyVMinfoSyncFile(fullPath)) {
        SyncLog().Log(kLogError, 0, L"%s: CreateEmptyVMinfoSyncFile(%s) failed", fn.c_str(), fullPath.c_str());
        return 1;
    }
    // count is the result for one folder and total the sum: two files in the history folder and
    // three in a subfolder give 5.
    DWORD total = 0, count = 0;
    if (GetBackupVmInfoByPath(m_files.history, count, fullPath)) {
        SyncLog().Log(kLogError, 0, L"%s: GetBackupVmInfoByPath() failed!", fn.c_str());
        return 1;
    }
    total += count;
    for (const plat::DirEntry& e : entries) {
        // Only real subfolders are followed. "." would copy the history folder's own files a
        // second time, and ".." would search outside the history.
        if (!e.info.IsDirectory() || e.name == L"." || e.name == L"..") continue;
        if (GetBackupVmInfoByPath(datasync::JoinSyncPath(m_files.history, e.name), count, fullPath)) {
            SyncLog().Log(kLogError, 0, L"%s: GetBackupVmInfoByPath() failed! (%s)", fn.c_str(), e.name.c_str());
            return 1;
        }
        total += count;
        SyncLog().Log(kLogVerbose, 0, L"%s: Process %s succeeded!!", fn.c_str(), e.name.c_str());
    }
    return total == 0 ? kNothingCopied : 0;
}

// ---- Exports -------------------------------------------------------------------------------------

namespace {

// Logs a missing instance under the export's name and passes the null on, so each caller must
// check it and return its own failure value.
QxBackupVMInfoSync* InstanceFor(const wchar_t* exportName) {
    QxBackupVMInfoSync* sync = QxBackupVMInfoSync::GetInstance();
    if (!sync) SyncLog().Log(kLogError, 0, L"%s: QxBackupVMInfoSync::GetInstance() failed", exportName);
    return sync;
}

}  // namespace

extern "C" std::wstring QxGetCachedVmInfo4Trans() {
    // The guard gets the same failure value that the lambda returns for a missing instance, so
    // callers have one value to test.
    return plat::GuardExport<std::wstring>(kCoreFuncsExports, kError, []() -> std::wstring {
        QxBackupVMInfoSync* sync = InstanceFor(L"QxGetCachedVmInfo4Trans");
        return sync ? sync->GetCachedVmInfo4Trans() : std::wstring(kError);
    });
}

extern "C" std::wstring QxGetAllVmInfo4Trans() {
    return plat::GuardExport<std::wstring>(kCoreFuncsExports, kError, []() -> std::wstring {
        QxBackupVMInfoSync* sync = InstanceFor(L"QxGetAllVmInfo4Trans");
        if (!sync) return kError;
        // Three outcomes: 0 gives the file's path, 999 an empty string, and anything else "ERROR".
        const DWORD rc = sync->GetAllBackupVmInfo2CacheFile(sync->FullFilePath());
        if (rc == 0) return sync->FullFilePath();
        if (rc == kNothingCopied) return std::wstring();
        return kError;
    });
}

extern "C" DWORD QxDeleteVmInfoTransFile() {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 1, []() -> DWORD {
        QxBackupVMInfoSync* sync = InstanceFor(L"QxDeleteVmInfoTransFile");
        return sync ? sync->DeleteVmInfoTransFile() : 1;
    });
}

extern "C" DWORD QxDeleteAllVmInfoTransFile() {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 1, []() -> DWORD {
        QxBackupVMInfoSync* sync = InstanceFor(L"QxDeleteAllVmInfoTransFile");
        return sync ? sync->DeleteAllVmInfoTransFile() : 1;
    });
}
