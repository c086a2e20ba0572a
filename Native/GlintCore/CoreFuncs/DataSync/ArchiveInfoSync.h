// The archive-job sync cache: every archive job record that the archive
// information database queues (ADD) or whose schedule status changes (UPDATE)
// is appended to <install>\DataSync\data_sync_archive.xml while
// "archiveJobFullSyncFinished.mark" exists; the central management service
// collects the records through QxGetArchiveCacheFileName4Trans and deletes
// the transfer file with QxDeleteArchiveCacheFileTrans.
//
// Files (root ArchiveJobList, one ArchiveJob element per change, oldest first):
//   data_sync_archive.xml        the cache: changes not yet handed over
//   data_sync_archive_trans.xml  the transfer file: handed over, not yet deleted
// A hand-over moves every record of the cache into the transfer file and
// leaves no cache behind, so each record is handed over exactly once.
//
// One instance per process, made on first use and kept; its methods may be
// called from any thread. Cache and transfer file are guarded across
// processes by the mutexes of DataSync/SyncCommon.h, the cache's first.
#pragma once

#include <mutex>
#include <string>

#include "CoreFuncsDataSync.h"
#include "DataSync/SyncCommon.h"
#include "Runtime/XmlParserApi.h"
#include "WinTypes.h"

struct ARCHIVE_JOB_REC;

class QxArchiveInfoSync {
public:
    // The instance, made and given its paths on the first call; null when the
    // installation path cannot be read (the next call tries again).
    static QxArchiveInfoSync* GetInstance();

    // Records a queued session (ADD) / a schedule status change (UPDATE).
    // 0 also when nothing is recorded because the mark does not exist; else
    // AddRecord2SyncFile's code.
    DWORD CacheSyncData4Insert(ARCHIVE_JOB_REC record);
    DWORD CacheSyncData4Update(DWORD sessionNumber, DWORD archiveJobId, const std::wstring& destPath, DWORD destType,
                               DWORD status, const std::wstring& archiveDataSize, const std::wstring& copyDataSize,
                               DWORD year, DWORD month, DWORD day, DWORD hour, DWORD minute, DWORD second);

    // Appends one record tree to the ArchiveJobList file at path, creating the
    // file when missing; takes the cache mutex. 0, 1 when the mutex, the
    // creation or the parser fails, else the parser's code.
    DWORD AddRecord2SyncFile(const std::wstring& path, const XmlParserNode& record);
    // Writes a file whose ArchiveJobList root is empty. REQUIRES: the file's mutex.
    DWORD CreateEmptyCacheFile(const std::wstring& path);
    // Appends the source's records, in order, after the target's. The source
    // is not changed. REQUIRES: both mutexes.
    DWORD MergeTo(const std::wstring& source, const std::wstring& target);
    // The hand-over: the transfer file's path, "" when there is nothing to
    // hand over, "ERROR" when it failed (the cache is then left in place).
    std::wstring GetCacheFileName4Trans();
    // Deletes the transfer file under its mutex: 0 (also when there is none),
    // 1 when the mutex cannot be taken or the file cannot be deleted.
    DWORD DeleteCacheFileTrans();

    // One acquisition each; 0 once held, 1 when the mutex cannot be had.
    DWORD LockArchive(datasync::CSyncMutexLock& lock);
    DWORD LockArchiveTrans(datasync::CSyncMutexLock& lock);
    void UnlockArchive(datasync::CSyncMutexLock& lock);
    void UnlockArchiveTrans(datasync::CSyncMutexLock& lock);

    const std::wstring& CacheFilePath() const { return m_files.cache; }
    const std::wstring& TransFilePath() const { return m_files.trans; }
    const std::wstring& MarkFilePath() const { return m_files.mark; }

    // The tree of an ADD / UPDATE record (attributes in the file's order).
    static XmlParserNode MakeInsertRecord(const ARCHIVE_JOB_REC& record);
    static XmlParserNode MakeUpdateRecord(DWORD sessionNumber, DWORD archiveJobId, const std::wstring& destPath,
                                          DWORD destType, DWORD status, const std::wstring& archiveDataSize,
                                          const std::wstring& copyDataSize, DWORD year, DWORD month, DWORD day,
                                          DWORD hour, DWORD minute, DWORD second);

private:
    friend QxArchiveInfoSync* datasync::SyncInstance<QxArchiveInfoSync>();
    QxArchiveInfoSync();
    QxArchiveInfoSync(const QxArchiveInfoSync&) = delete;
    QxArchiveInfoSync& operator=(const QxArchiveInfoSync&) = delete;

    DWORD setPath();
    // REQUIRES: m_parserLock.
    DWORD GetXmlParserApi();
    // Removes the cache after its records went into the transfer file.
    // REQUIRES: both mutexes.
    DWORD RetireMergedCache();

    std::mutex m_parserLock;  // one thread at a time uses the parser
    CXmlParserApi m_xml;
    datasync::SyncFilePaths m_files;
};
