/*
 * Queues archive-job changes in an XML cache and moves them into a transfer file on request. The
 * two CacheSyncData4 methods test the mark file, build a record and pass it to AddRecord2SyncFile;
 * GetCacheFileName4Trans later moves or merges the cache, and DeleteCacheFileTrans removes the
 * transfer file. Two kinds of lock apply: named mutexes guard the files and m_parserLock guards
 * the XML parser. The file mutex is taken first. m_parserLock is not recursive, so a method that
 * takes it must not be called while it is held.
 */
#include "DataSync/ArchiveInfoSync.h"

#include <memory>
#include <new>

#include "ArchiveInfoDbXml.h"
#include "CoreFuncsMain.h"
#include "DataSync/SyncCommon.h"
#include "Errors.h"
#include "Files.h"
#include "Text.h"

using datasync::CSyncMutexLock;
using datasync::SyncLog;

namespace {

constexpr const wchar_t* kRootName = L"ArchiveJobList";
constexpr const wchar_t* kRecordName = L"ArchiveJob";
// The third name, that of a full synchronisation file, is null because this cache has none.
constexpr datasync::SyncFileNames kFiles{L"data_sync_archive.xml", L"data_sync_archive_trans.xml", nullptr,
                                         L"archiveJobFullSyncFinished.mark"};
constexpr const wchar_t* kError = L"ERROR";

std::wstring Fn(const wchar_t* member) { return std::wstring(L"QxArchiveInfoSync::") + member; }

// Dec and Udec part ways above 2147483647: the 32-bit value 4294967295 becomes "-1" once cast for
// Dec, but stays "4294967295" in Udec.
std::wstring Dec(int32_t v) { return std::to_wstring(v); }
std::wstring Udec(uint32_t v) { return std::to_wstring(v); }

}  // namespace

QxArchiveInfoSync::QxArchiveInfoSync() : m_xml(L"QxArchiveInfoSync") {}

QxArchiveInfoSync* QxArchiveInfoSync::GetInstance() {
    SyncLog().Log(kLogVerbose, 0, L"%s: enter ...", Fn(L"GetInstance").c_str());
    return datasync::SyncInstance<QxArchiveInfoSync>();
}

DWORD QxArchiveInfoSync::setPath() { return datasync::SyncFilesIn(Fn(L"setPath"), kFiles, &m_files); }

DWORD QxArchiveInfoSync::GetXmlParserApi() { return m_xml.GetXmlParserApi(SyncLog()); }

DWORD QxArchiveInfoSync::LockArchive(CSyncMutexLock& lock) { return lock.Lock(datasync::kArchiveCacheMutex); }
DWORD QxArchiveInfoSync::LockArchiveTrans(CSyncMutexLock& lock) { return lock.Lock(datasync::kArchiveTransMutex); }
void QxArchiveInfoSync::UnlockArchive(CSyncMutexLock& lock) { lock.Unlock(); }
void QxArchiveInfoSync::UnlockArchiveTrans(CSyncMutexLock& lock) { lock.Unlock(); }

// ---- Records -------------------------------------------------------------------------------------

XmlParserNode QxArchiveInfoSync::MakeInsertRecord(const ARCHIVE_JOB_REC& r) {
    XmlParserNode n;
    n.Name = kRecordName;
    // Unsigned fields are written in signed form here, while MakeUpdateRecord writes them
    // unsigned, so large values look different in ADD and UPDATE records.
    auto i = [](uint32_t v) { return Dec(static_cast<int32_t>(v)); };
    n.Attributes = {
        {L"Operation", L"ADD"},
        {L"Id", r.Id},
        {L"ArchiveJobID", i(r.ArchiveJobID)},
        {L"Path", r.Path},
        {L"DestPath", r.DestPath},
        {L"DestType", i(r.DestType)},
        {L"Status", i(r.Status)},
        {L"JobMethod", i(r.JobMethod)},
        {L"Year", i(r.Year)},
        {L"Month", i(r.Month)},
        {L"Day", i(r.Day)},
        {L"Hour", i(r.Hour)},
        {L"Minute", i(r.Minute)},
        {L"Second", i(r.Second)},
        {L"ArchiveDataSize", r.ArchiveDataSize},
        {L"CopyDataSize", r.CopyDataSize},
        {L"ScheduleCount", i(r.ScheduleCount)},
        {L"IsEncrypted", r.IsEncrypted ? L"1" : L"0"},
        {L"CompressionFlag", i(r.CompressionFlag)},
    };
    return n;
}

// A status change does not carry all the fields of a job, so the rest get fixed fillers: Path is
// "UPDATE_IGNORE", and JobMethod, ScheduleCount, IsEncrypted and CompressionFlag are "0". These
// say nothing about the job itself. The attribute names and their order match MakeInsertRecord.
XmlParserNode QxArchiveInfoSync::MakeUpdateRecord(DWORD sessionNumber, DWORD archiveJobId, const std::wstring& destPath,
                                                  DWORD destType, DWORD status, const std::wstring& archiveDataSize,
                                                  const std::wstring& copyDataSize, DWORD year, DWORD month, DWORD day,
                                                  DWORD hour, DWORD minute, DWORD second) {
    XmlParserNode n;
    n.Name = kRecordName;
    n.Attributes = {
        {L"Operation", L"UPDATE"},       {L"Id", Udec(sessionNumber)}, {L"ArchiveJobID", Udec(archiveJobId)},
        {L"Path", L"UPDATE_IGNORE"},     {L"DestPath", destPath},      {L"DestType", Udec(destType)},
        {L"Status", Udec(status)},       {L"JobMethod", L"0"},         {L"Year", Udec(year)},
        {L"Month", Udec(month)},         {L"Day", Udec(day)},          {L"Hour", Udec(hour)},
        {L"Minute", Udec(minute)},       {L"Second", Udec(second)},    {L"ArchiveDataSize", archiveDataSize},
        {L"CopyDataSize", copyDataSize}, {L"ScheduleCount", L"0"},     {L"IsEncrypted", L"0"},
        {L"CompressionFlag", L"0"},
    };
    return n;
}

DWORD QxArchiveInfoSync::CacheSyncData4Insert(ARCHIVE_JOB_REC record) {
    // An empty mark path shows in the last error alone: the return value is 0, the same as for a
    // missing mark.
    if (m_files.mark.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Tested before any record is built or mutex taken, so a change costs one file lookup while
    // the mark is absent.
    if (!plat::PathExists(m_files.mark)) return 0;
    return AddRecord2SyncFile(m_files.cache, MakeInsertRecord(record));
}

DWORD QxArchiveInfoSync::CacheSyncData4Update(DWORD sessionNumber, DWORD archiveJobId, const std::wstring& destPath,
                                              DWORD destType, DWORD status, const std::wstring& archiveDataSize,
                                              const std::wstring& copyDataSize, DWORD year, DWORD month, DWORD day,
                                              DWORD hour, DWORD minute, DWORD second) {
    if (m_files.mark.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!plat::PathExists(m_files.mark)) return 0;
    return AddRecord2SyncFile(m_files.cache,
                              MakeUpdateRecord(sessionNumber, archiveJobId, destPath, destType, status, archiveDataSize,
                                               copyDataSize, year, month, day, hour, minute, second));
}

// ---- Files ---------------------------------------------------------------------------------------

DWORD QxArchiveInfoSync::CreateEmptyCacheFile(const std::wstring& path) {
    // Taken here, so callers must not hold m_parserLock already: locking a std::mutex twice from
    // one thread is undefined behaviour.
    std::lock_guard<std::mutex> guard(m_parserLock);
    return datasync::CreateEmptySyncFile(m_xml, Fn(L"CreateEmptyCacheFile"), path, kRootName);
}

DWORD QxArchiveInfoSync::AddRecord2SyncFile(const std::wstring& path, const XmlParserNode& record) {
    const std::wstring fn = Fn(L"AddRecord2SyncFile");
    CSyncMutexLock cacheLock;
    if (LockArchive(cacheLock)) {
        SyncLog().Log(kLogError, GetLastError(), L"%s: LockArchive() failed", fn.c_str());
        return 1;
    }
    // Must come before the guard below, because CreateEmptyCacheFile locks m_parserLock itself.
    // The cache mutex, held since the start, keeps other holders from creating the file between
    // the test and the creation.
    if (!plat::PathExists(path) && CreateEmptyCacheFile(path)) {
        SyncLog().Log(kLogError, 0, L"%s: CreateEmptyCacheFile(%s) failed", fn.c_str(), path.c_str());
        return 1;
    }
    std::lock_guard<std::mutex> guard(m_parserLock);
    DWORD rc = GetXmlParserApi();
    if (rc) {
        SyncLog().Log(kLogError, rc, L"%s: GetXmlParserApi() failed", fn.c_str());
        return 1;
    }
    return datasync::AppendToSyncFile(m_xml, fn, path, kRootName, record);
}

// Both files are read into memory before anything is written, so a failed read of either leaves
// the target file as it was.
DWORD QxArchiveInfoSync::MergeTo(const std::wstring& source, const std::wstring& target) {
    const std::wstring fn = Fn(L"MergeTo");
    std::lock_guard<std::mutex> guard(m_parserLock);
    DWORD rc = GetXmlParserApi();
    if (rc) {
        SyncLog().Log(kLogError, rc, L"%s: GetXmlParserApi() failed", fn.c_str());
        return 1;
    }
    XmlParserNode from, to;
    rc = datasync::ReadSyncFile(m_xml, fn, source, kRootName, from);
    if (rc) return rc;
    rc = datasync::ReadSyncFile(m_xml, fn, target, kRootName, to);
    if (rc) return rc;
    // With three records in the target and two in the source, the target ends up with five, its
    // own three first. The moved-from tree is discarded and not saved.
    for (XmlParserNode& child : from.Children) to.Children.push_back(std::move(child));
    return datasync::SaveSyncFile(m_xml, fn, target, to);
}

// Tries to delete the cache, then to empty it. When both fail, the code of the failed deletion is
// returned and the caller reports an error. Log lines carry the caller's name, not this method's.
DWORD QxArchiveInfoSync::RetireMergedCache() {
    const std::wstring fn = Fn(L"GetCacheFileName4Trans");
    const DWORD rc = plat::Fs().Delete(m_files.cache);
    if (rc == ERROR_SUCCESS || datasync::IsNotFound(rc)) return 0;
    // The records are in the transfer file now: a cache that cannot go must
    // at least be emptied, or they would be handed over a second time.
    SyncLog().Log(kLogError, rc, L"%s: Cannot delete [%s]", fn.c_str(), m_files.cache.c_str());
    if (CreateEmptyCacheFile(m_files.cache) == 0) return 0;
    SyncLog().Log(kLogError, 0, L"%s: CreateEmptyCacheFile() failed", fn.c_str());
    return rc;
}

// The outcome depends on which files exist. With neither, the path is empty; a cache alone is
// moved; with both, the cache is merged and then retired; a transfer file alone is offered again
// unchanged.
std::wstring QxArchiveInfoSync::GetCacheFileName4Trans() {
    const std::wstring fn = Fn(L"GetCacheFileName4Trans");
    CSyncMutexLock cacheLock, transLock;
    // The cache mutex comes before the transfer mutex. Code that takes both must keep this order,
    // or two processes could each wait for the mutex the other holds.
    if (LockArchive(cacheLock)) {
        SyncLog().Log(kLogError, GetLastError(), L"%s: LockArchive() failed", fn.c_str());
        return kError;
    }
    if (LockArchiveTrans(transLock)) {
        // Unlocking may change the last error, so it is saved first for the log line.
        const DWORD error = GetLastError();
        UnlockArchive(cacheLock);
        SyncLog().Log(kLogError, error, L"%s: LockArchiveTrans() failed", fn.c_str());
        return kError;
    }
    const bool hasTrans = plat::PathExists(m_files.trans);
    const bool hasCache = plat::PathExists(m_files.cache);
    if (!hasTrans && !hasCache) return std::wstring();
    if (hasCache && !hasTrans) {
        if (datasync::MoveCacheToTransfer(fn, m_files.cache, m_files.trans)) return kError;
    } else if (hasCache) {
        // The merge must succeed before the cache is retired: in the reverse order a failed merge
        // would lose the records.
        if (MergeTo(m_files.cache, m_files.trans)) {
            SyncLog().Log(kLogError, 0, L"%s: MergeTo() failed", fn.c_str());
            return kError;
        }
        if (RetireMergedCache()) return kError;
    }
    return m_files.trans;
}

// Working under the transfer mutex keeps the file from being removed while GetCacheFileName4Trans
// is merging into it.
DWORD QxArchiveInfoSync::DeleteCacheFileTrans() {
    return datasync::DeleteSyncFile(Fn(L"DeleteCacheFileTrans"), datasync::kArchiveTransMutex,
                                    L"%s: LockArchiveTrans() failed", m_files.trans, true);
}

// ---- Exports -------------------------------------------------------------------------------------

extern "C" std::wstring QxGetArchiveCacheFileName4Trans() {
    // "ERROR" stands for an escaped exception, a missing instance or a failed hand-over alike.
    // Callers must tell it from the empty string, which means that there is nothing to collect.
    return plat::GuardExport<std::wstring>(kCoreFuncsExports, kError, []() -> std::wstring {
        QxArchiveInfoSync* sync = QxArchiveInfoSync::GetInstance();
        if (!sync) {
            SyncLog().Log(kLogError, 0, L"%s: Failed to get handle of QxArchiveInfoSync",
                          L"QxGetArchiveCacheFileName4Trans");
            return kError;
        }
        return sync->GetCacheFileName4Trans();
    });
}

// An escaped exception and a missing instance both give 1, the same code as a failed deletion.
extern "C" DWORD QxDeleteArchiveCacheFileTrans() {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 1, []() -> DWORD {
        QxArchiveInfoSync* sync = QxArchiveInfoSync::GetInstance();
        if (!sync) {
            SyncLog().Log(kLogError, 0, L"%s: Failed to get handle of QxArchiveInfoSync",
                          L"QxDeleteArchiveCacheFileTrans");
            return 1;
        }
        return sync->DeleteCacheFileTrans();
    });
}
