// CDeleteManager: deletes the chunk objects of deleted cloud files, later
// from a queue that survives a restart or at once.
//
// The queue is the fixed-slot record file <ErrorCache>\FileDeleteCached_V2.cac
// (CFileDeleteData records of 14,336 bytes); the manager is that record
// file. Each record names a delete list file (CVariableFileDB of
// CDeleteFileEntry) with the file's chunk object names. A worker thread
// takes the records in order, finds the provider through the provider
// manager, deletes the listed objects in passes of 4 x the plug-in's batch
// size on up to four threads, removes each deleted share from the list, and
// removes the record and its list once the list is empty. A share that
// fails stays in the list; after a failed pass the worker waits (longer
// each time) and tries again, and after kMaxFailedPasses it leaves the
// record queued for a later run.
//
// DeleteFileNow deletes one file's objects on the caller's behalf: it pauses
// the worker, queues the record, deletes, removes the record when done, and
// answers the deletion's result; the record stays queued while objects
// remain. When the last immediate delete ends the worker resumes.
//
// Record indexes move only when the queue is compacted: by the worker (every
// 100 finished records) or by DeleteFileNow while no other immediate delete
// runs and the worker is stopped, so no thread deletes by a stale index.
//
// THREAD SAFETY: every public operation may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeleteManager/FileDeleteData.h"
#include "RecordFiles/FixedFileDB.h"

class CCloudObject;
class CCloudProviderManager;
class CGLLog;

constexpr int kDeleteNotQueued = 38;

class CDeleteManager : public CFixedFileDB {
public:
    static constexpr int32_t kRecordSize = 14336;
    static constexpr int kCompactEvery = 100;
    static constexpr int kMaxFailedPasses = 3;

    CDeleteManager();
    ~CDeleteManager() override;

    // Keeps logger and provider manager; with the switch on, converts a
    // first-generation queue, opens the queue and starts the worker when the
    // queue is not empty. 0.
    int Init(CGLLog* log, CCloudProviderManager* providerManager, uint8_t asynchronous);
    // Stops the worker (it ends at its next record or pass), waits for it and
    // for running immediate deletes, and closes the queue. 0.
    int DeInit();

    // Stores the record: 0; 38 when it is invalid, does not fit or is not stored.
    int QueueFileDelete(CFileDeleteData& record);
    // Deletes the objects now: 0 when the list was worked off; -1 for an
    // invalid record; else the failing share's code (the record stays queued).
    int DeleteFileNow(CFileDeleteData& record, CCloudObject* cloudObject);
    bool HasPendingProviderDeletes(const std::wstring& providerName);
    bool IsDeletePending(const std::wstring& accountName, const std::wstring& fileName);

    static std::wstring GetDeleteQueueFileName();
    static std::wstring GetLegacyQueueFileName();

    // Tests: the first wait after a failed pass (doubling, at most 60 s).
    void SetRetryDelayForTests(unsigned milliseconds) { m_retryDelayMs = milliseconds; }
    // Tests: waits until no worker runs.
    void WaitUntilIdle();

private:
    void StartWorker();
    void WorkerThread();
    // 0 done (the list is worked off and deleted), else the failure's code.
    int DeleteObjectsBatch(const CFileDeleteData& record, CCloudObject* cloudObject, bool immediate);
    int DeleteObjectsThread(CCloudObject* cloudObject, const std::wstring* names, int count);
    // 0 with count names; 1 the list has no records left; -1 unreadable.
    int ReadObjectNames(const std::wstring& listFile, std::vector<std::wstring>* names, size_t limit);
    int RemoveObjectNames(const std::wstring& listFile, const std::wstring* names, int count);
    void MigrateQueueFile();
    bool IsStopRequested();
    bool IsPauseRequested();
    // Waits for the stop request at most `milliseconds`; true when stopped.
    bool WaitForStop(unsigned milliseconds);
    void LogLine(const std::wstring& text);
    void LogInvalid(const CFileDeleteData& record);

    CGLLog* m_logger = nullptr;
    CCloudProviderManager* m_providerManager = nullptr;
    uint8_t m_asynchronous = 0;
    std::atomic<bool> m_initialised{false};

    std::mutex m_stateLock;
    std::condition_variable m_stateChanged;
    bool m_workerRunning = false;
    bool m_stop = false;
    int m_pauseCount = 0;  // immediate deletes in flight; the worker pauses while any runs
    std::thread m_worker;

    CLockObject m_managerLock;
    int m_recordCounter = 0;
    unsigned m_retryDelayMs = 1000;
    std::map<std::wstring, std::unique_ptr<CCloudObject>> m_cloudObjects;
};
