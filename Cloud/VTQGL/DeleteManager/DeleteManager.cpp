#include "DeleteManager/DeleteManager.h"

#include <algorithm>
#include <chrono>

#include "CloudObject/CloudObject.h"
#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "Log/GLLog.h"
#include "Providers/CloudProviderManager.h"
#include "RecordFiles/VariableFileDB.h"

namespace {

constexpr unsigned kMaxRetryDelayMs = 60000;
constexpr int kStoppedOrBroken = 410;

}  // namespace

CDeleteManager::CDeleteManager() = default;

CDeleteManager::~CDeleteManager() { DeInit(); }

std::wstring CDeleteManager::GetDeleteQueueFileName() {
    return CCloudGlobals::InFolder(CCloudGlobals::GetInstance()->GetErrorCacheFolder(), L"FileDeleteCached_V2.cac");
}

std::wstring CDeleteManager::GetLegacyQueueFileName() {
    return CCloudGlobals::InFolder(CCloudGlobals::GetInstance()->GetErrorCacheFolder(), L"FileDeleteCached.cac");
}

void CDeleteManager::LogLine(const std::wstring& text) {
    if (m_logger) m_logger->Log(text);
}

void CDeleteManager::LogInvalid(const CFileDeleteData& r) {
    LogLine(L"CDeleteManager:Error. AccountName: " + r.AccountName + L"FileName:" + r.FileName + L"ProviderName:" +
            r.ProviderName + L"CacheFilePath:" + r.CacheFilePath);
}

int CDeleteManager::Init(CGLLog* log, CCloudProviderManager* providerManager, uint8_t asynchronous) {
    m_logger = log;
    m_providerManager = providerManager;
    m_asynchronous = asynchronous;
    if (!asynchronous) return 0;
    {
        std::lock_guard<std::mutex> hold(m_stateLock);
        m_stop = false;
    }
    MigrateQueueFile();
    CFixedFileDB::Init(log, GetDeleteQueueFileName(), kRecordSize);
    m_initialised = true;
    CFileDeleteData probe;
    uint32_t index = 0;
    int r = GetNextRecord(probe, &index);
    ResetCursor();
    if (r != 1) StartWorker();
    return 0;
}

void CDeleteManager::MigrateQueueFile() {
    const std::wstring legacy = GetLegacyQueueFileName();
    if (!plat::PathExists(legacy)) return;
    {
        CVariableFileDB old;
        old.Init(m_logger, legacy, false);
        CFileDeleteData record;
        if (old.GetFirstRecord(record) == 0) {
            CFixedFileDB queue;
            if (queue.Init(m_logger, GetDeleteQueueFileName(), kRecordSize) == 0) {
                do {
                    // A conversion cut short by a crash runs again: records
                    // already converted are not queued twice.
                    CFileDeleteData found;
                    bool have = false;
                    uint32_t at = 0;
                    queue.FindRecord(record, found, {0, 1, 2, 3}, &have, &at);
                    if (!have && record.Fits()) queue.InsertRecord(record, &at);
                } while (old.GetNextRecord(record) == 0);
            }
            queue.Close();
        }
        old.GetCloseRecord();
        old.StopDeleteTimer();
    }
    plat::Fs().Delete(legacy);
    plat::Fs().SyncDirectory(plat::ParentPath(legacy));
}

bool CDeleteManager::IsStopRequested() {
    std::lock_guard<std::mutex> hold(m_stateLock);
    return m_stop;
}

bool CDeleteManager::IsPauseRequested() {
    std::lock_guard<std::mutex> hold(m_stateLock);
    return m_pauseCount > 0;
}

bool CDeleteManager::WaitForStop(unsigned milliseconds) {
    std::unique_lock<std::mutex> hold(m_stateLock);
    return m_stateChanged.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return m_stop; });
}

void CDeleteManager::StartWorker() {
    std::lock_guard<std::mutex> hold(m_stateLock);
    if (!m_initialised || m_workerRunning || m_stop || m_pauseCount > 0) return;
    if (m_worker.joinable()) m_worker.join();  // ended: it cleared m_workerRunning as its last step
    m_workerRunning = true;
    m_worker = std::thread([this] { WorkerThread(); });
}

void CDeleteManager::WaitUntilIdle() {
    std::unique_lock<std::mutex> hold(m_stateLock);
    m_stateChanged.wait(hold, [this] { return !m_workerRunning; });
}

void CDeleteManager::WorkerThread() {
    for (;;) {
        if (IsStopRequested() || IsPauseRequested()) break;
        CFileDeleteData record;
        uint32_t index = 0;
        if (GetNextRecord(record, &index) != 0) break;
        auto found = m_cloudObjects.find(record.ProviderName);
        if (found == m_cloudObjects.end()) {
            CCloudProviderRecord* provider = nullptr;
            if (!m_providerManager || m_providerManager->TryVendorInfo(record.ProviderName, &provider) != 1 ||
                !provider)
                continue;  // the record stays queued
            auto object = std::make_unique<CCloudObject>(m_providerManager);
            int rc = object->Init(*provider);
            CCloudProviderManager::ReleaseProviderRecord(&provider);
            if (rc != 0 || !object->GetPlugin()) {
                // No plug-in to call: the record stays for a later run.
                object->ReleasePlugin();
                continue;
            }
            found = m_cloudObjects.emplace(record.ProviderName, std::move(object)).first;
        }
        if (DeleteObjectsBatch(record, found->second.get(), false) != 0) continue;
        CScopedLock hold(m_managerLock);
        ++m_recordCounter;
        DeleteRecord(index);
        if (m_recordCounter >= kCompactEvery) {
            m_recordCounter = 0;
            ResetCursor();
            PurgeFile();
        }
    }
    ResetCursor();
    for (auto& [name, object] : m_cloudObjects) object->ReleasePlugin();
    m_cloudObjects.clear();
    std::lock_guard<std::mutex> hold(m_stateLock);
    m_workerRunning = false;
    m_stateChanged.notify_all();
}

int CDeleteManager::ReadObjectNames(const std::wstring& listFile, std::vector<std::wstring>* names, size_t limit) {
    names->clear();
    CVariableFileDB list;
    list.Init(m_logger, listFile, false, CDeleteFileEntry::kMaxNameBytes);
    CDeleteFileEntry entry;
    int r = list.GetFirstRecord(entry);
    int result = 0;
    if (r == 1) {
        result = 1;
    } else if (r != 0) {
        result = -1;
    } else {
        names->push_back(entry.ObjectName);
        while (names->size() < limit) {
            if (list.GetNextRecord(entry) != 0) break;
            names->push_back(entry.ObjectName);
        }
        list.GetCloseRecord();
    }
    list.StopDeleteTimer();
    return result;
}

int CDeleteManager::RemoveObjectNames(const std::wstring& listFile, const std::wstring* names, int count) {
    CVariableFileDB list;
    list.Init(m_logger, listFile, false);
    for (int i = 0; i < count; ++i) {
        CDeleteFileEntry scratch, key(names[i]);
        list.DeleteMatchingRecord(scratch, key);
    }
    list.StopDeleteTimer();
    return 0;
}

int CDeleteManager::DeleteObjectsThread(CCloudObject* cloudObject, const std::wstring* names, int count) {
    try {
        int rc = CCloudObject::MapPluginError(cloudObject->GetPlugin()->DeleteObjectByHandle(names, count));
        return rc == kCloudObjectNotAvailable ? 0 : rc;  // already gone counts as deleted
    } catch (...) {
        return kStoppedOrBroken;
    }
}

int CDeleteManager::DeleteObjectsBatch(const CFileDeleteData& record, CCloudObject* cloudObject, bool immediate) {
    ICloudPluginInterface* plugin = cloudObject ? cloudObject->GetPlugin() : nullptr;
    if (!plugin) return kStoppedOrBroken;
    int n = 0;
    plugin->GetDeleteBatchSize(&n);
    if (n <= 0) n = 1;  // a plug-in that names no batch size deletes one name per call
    const size_t batch = static_cast<size_t>(n) * 4;
    // The queue record names its list of objects to delete: only a cache file
    // is one (a damaged record never deletes the objects another file names).
    if (!CCloudGlobals::GetInstance()->IsCacheFile(record.CacheFilePath)) {
        LogLine(L"A delete record names a list outside the cache; nothing deleted: " + record.CacheFilePath);
        return 0;
    }
    int failedPasses = 0;
    unsigned delay = m_retryDelayMs;
    for (;;) {
        if (IsStopRequested()) return kStoppedOrBroken;
        std::vector<std::wstring> names;
        int r = ReadObjectNames(record.CacheFilePath, &names, batch);
        if (r == 1) {
            plat::Fs().Delete(record.CacheFilePath);
            plat::Fs().SyncDirectory(plat::ParentPath(record.CacheFilePath));
            return 0;
        }
        if (r != 0) return kStoppedOrBroken;
        struct Share {
            size_t first = 0;
            int count = 0;
            int result = 0;
        };
        std::vector<Share> shares;
        for (size_t first = 0; first < names.size() && shares.size() < 4; first += static_cast<size_t>(n))
            shares.push_back({first, static_cast<int>(std::min<size_t>(n, names.size() - first)), 0});
        if (shares.size() == 1) {
            shares[0].result = DeleteObjectsThread(cloudObject, names.data(), shares[0].count);
        } else {
            std::vector<std::thread> threads;
            for (Share& share : shares)
                threads.emplace_back([&, sharePtr = &share] {
                    sharePtr->result =
                        DeleteObjectsThread(cloudObject, names.data() + sharePtr->first, sharePtr->count);
                });
            for (auto& t : threads) t.join();
        }
        int failure = 0;
        for (const Share& share : shares) {
            if (share.result == 0)
                RemoveObjectNames(record.CacheFilePath, names.data() + share.first, share.count);
            else if (failure == 0)
                failure = share.result;
        }
        if (failure == 0) {
            failedPasses = 0;
            delay = m_retryDelayMs;
            continue;
        }
        // A share that keeps failing is tried again after a pause, a few
        // times; then the record waits queued for a later run.
        if (++failedPasses >= kMaxFailedPasses) return failure;
        if (WaitForStop(delay)) return failure;
        delay = std::min(delay * 2, kMaxRetryDelayMs);
        (void)immediate;
    }
}

int CDeleteManager::QueueFileDelete(CFileDeleteData& record) {
    if (!record.IsValid()) {
        LogInvalid(record);
        return kDeleteNotQueued;
    }
    if (!m_initialised || !record.Fits()) {
        if (!record.Fits()) LogInvalid(record);
        return kDeleteNotQueued;
    }
    // The same file queued again (a fallback after a failed immediate delete,
    // which keeps its record) is stored once.
    CFileDeleteData found;
    bool have = false;
    uint32_t index = 0;
    FindRecord(record, found, {0, 1, 2, 3}, &have, &index);
    if (!have && InsertRecord(record, &index) != 0) return kDeleteNotQueued;
    if (m_asynchronous && !IsPauseRequested()) StartWorker();
    return 0;
}

int CDeleteManager::DeleteFileNow(CFileDeleteData& record, CCloudObject* cloudObject) {
    if (!record.IsValid()) {
        LogInvalid(record);
        return -1;
    }
    if (!m_initialised) return DeleteObjectsBatch(record, cloudObject, true);
    bool onlyOne = false;
    {
        std::unique_lock<std::mutex> hold(m_stateLock);
        ++m_pauseCount;
        // The worker leaves at its next record; wait for it however long its
        // batch takes, so it never works with indexes a compaction moves.
        m_stateChanged.wait(hold, [this] { return !m_workerRunning; });
        onlyOne = m_pauseCount == 1;
    }
    int64_t index = -1;
    {
        CScopedLock hold(m_managerLock);
        if (m_recordCounter >= kCompactEvery && onlyOne) {
            PurgeFile();
            m_recordCounter = 0;
        }
        CFileDeleteData found;
        bool have = false;
        uint32_t at = 0;
        if (record.Fits()) {
            FindRecord(record, found, {0, 1, 2, 3}, &have, &at);
            if (have || InsertRecord(record, &at) == 0) index = at;
        }
        ++m_recordCounter;
    }
    int rc = DeleteObjectsBatch(record, cloudObject, true);
    if (rc == 0 && index >= 0) {
        // The slot still holds this record: no compaction ran meanwhile.
        CScopedLock hold(m_managerLock);
        DeleteRecord(static_cast<uint32_t>(index));
    }
    bool resume = false;
    {
        std::lock_guard<std::mutex> hold(m_stateLock);
        resume = --m_pauseCount == 0 && !m_stop;
        m_stateChanged.notify_all();
    }
    if (resume) {
        CFileDeleteData probe;
        uint32_t at = 0;
        CScopedLock hold(m_managerLock);
        int r = GetNextRecord(probe, &at);
        ResetCursor();
        if (r != 1) StartWorker();
    }
    return rc;
}

bool CDeleteManager::HasPendingProviderDeletes(const std::wstring& providerName) {
    if (!m_initialised) return false;
    CFileDeleteData probe, found;
    probe.ProviderName = providerName;
    bool have = false;
    uint32_t index = 0;
    FindRecord(probe, found, {2}, &have, &index);
    return have;
}

bool CDeleteManager::IsDeletePending(const std::wstring& accountName, const std::wstring& fileName) {
    if (!m_initialised) return false;
    CFileDeleteData probe, found;
    probe.AccountName = accountName;
    probe.FileName = fileName;
    bool have = false;
    uint32_t index = 0;
    FindRecord(probe, found, {0, 1}, &have, &index);
    return have;
}

int CDeleteManager::DeInit() {
    if (!m_initialised) return 0;
    {
        std::unique_lock<std::mutex> hold(m_stateLock);
        m_stop = true;
        m_stateChanged.notify_all();
        // Never close the queue under a running worker or immediate delete.
        m_stateChanged.wait(hold, [this] { return !m_workerRunning && m_pauseCount == 0; });
    }
    if (m_worker.joinable()) m_worker.join();
    Close();
    m_initialised = false;
    return 0;
}
