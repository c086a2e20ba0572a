#include "Directory/DirectoryObjectMgr.h"

#include <chrono>
#include <type_traits>
#include <vector>

#include "Files.h"
#include "Globals/CloudGlobals.h"
#include "Log/GLLog.h"
#include "Time.h"

CDirectoryObjectMgr::CDirectoryObjectMgr() : m_open(std::make_unique<PathMap>()) {}

CDirectoryObjectMgr::~CDirectoryObjectMgr() {
    if (m_timerThread.joinable()) DeInit();
}

void CDirectoryObjectMgr::LogDetail(const std::wstring& text) {
    if (m_log) m_log->LogDebug(text);
}

void CDirectoryObjectMgr::Init(const CloudSessionContext& context) {
    m_cloudObject = context.cloudObject;
    m_errorCache = context.errorCache;
    m_log = context.log;
    m_stats = context.stats;
    m_immediateDelete = context.immediateDelete;
    m_pendingFileName = MakeErrorCacheFilePath(TokenFileName(context.providerToken) + kPendingSuffix);
    m_pendingFile = std::make_unique<CSharedRecordFile>(m_log, m_pendingFileName, m_recordPrototype.GetSize());
    {
        std::lock_guard<std::mutex> hold(m_stopMutex);
        m_stop = false;
    }
    try {
        m_timerThread = std::thread([this] { CacheTimerThread(); });
    } catch (...) {
    }
}

int32_t CDirectoryObjectMgr::SetAsyncDirUpload(const uint8_t* disabled) {
    if (disabled) m_asyncUploadDisabled = *disabled ? 1 : 0;
    LogDetail(L"pVTQParams->bDisableASyncDirUpload: " + BoolToWString(m_asyncUploadDisabled != 0));
    return 0;
}

void CDirectoryObjectMgr::CacheTimerThread() {
    std::unique_lock<std::mutex> hold(m_stopMutex);
    for (;;) {
        if (m_stopSignal.wait_for(hold, std::chrono::milliseconds(kIdleMilliseconds), [this] { return m_stop; })) break;
        hold.unlock();
        LogDetail(L"Calling FreeCachedDirObjs timer");
        if (!m_asyncUploadDisabled) FreeCachedDirObjs(::GetTickCount());
        hold.lock();
    }
    hold.unlock();
    if (!m_asyncUploadDisabled) FreeAllCachedDirObjs();
}

int32_t CDirectoryObjectMgr::DeInit() {
    {
        CScopedLock hold(m_openLock);
        while (!m_open->empty()) CloseLeakedDirectory(m_open->begin());
    }
    {
        std::lock_guard<std::mutex> hold(m_stopMutex);
        m_stop = true;
    }
    m_stopSignal.notify_all();
    const bool threadRan = m_timerThread.joinable();
    if (threadRan) m_timerThread.join();
    LogDetail(L"main thread: " + BoolToWString(m_asyncUploadDisabled != 0));
    // Without a timer thread nothing has saved the cache yet.
    if (m_asyncUploadDisabled || !threadRan) FreeAllCachedDirObjs();
    if (m_pendingFile) {
        m_pendingFile.reset();
        DiscardCacheFile(m_pendingFileName);
    }
    return 0;
}

// ---- Objects --------------------------------------------------------------------------

bool CDirectoryObjectMgr::IsUnknown(const std::wstring& path) {
    if (m_open->count(path) != 0) return false;
    CScopedLock hold(m_cacheLock);
    return m_cache.count(path) == 0 && m_closing.count(path) == 0;
}

void CDirectoryObjectMgr::AwaitReading(const std::wstring& path) {
    {
        std::unique_lock<std::mutex> hold(m_readingLock);
        auto it = m_reading.find(path);
        if (it == m_reading.end()) return;
        m_readingDone.wait(hold, [&] { return it->second.done; });
    }
    PublishReading(path);
}

void CDirectoryObjectMgr::PublishReading(const std::wstring& path) {
    std::unique_ptr<CDirectoryObject> object;
    int32_t result = 0;
    {
        std::lock_guard<std::mutex> hold(m_readingLock);
        auto it = m_reading.find(path);
        if (it == m_reading.end() || !it->second.done) return;
        object = std::move(it->second.object);
        result = it->second.result;
        m_reading.erase(it);
    }
    if (!object) return;
    if (result == 0) {
        m_open->emplace(path, OpenEntry{1, std::move(object)});
        LogDetail(L"DirPath:" + path + L" RefCount:1");
        return;
    }
    DropUnused(std::move(object));  // as a failed open of a new object
}

std::unique_ptr<CDirectoryObject> CDirectoryObjectMgr::NewObject() {
    return std::make_unique<CDirectoryObject>(this, m_fileManager, m_cloudObject, m_errorCache, m_pendingFile.get(),
                                              m_stats, m_immediateDelete);
}

CDirectoryObject* CDirectoryObjectMgr::GetDirectoryObject(const std::wstring& path, int* origin) {
    AwaitReading(path);
    auto it = m_open->find(path);
    if (it != m_open->end()) {
        ++it->second.count;
        *origin = 0;
    } else {
        std::unique_ptr<CDirectoryObject> object;
        if (TakeFromCache(path, &object) == 0) {
            *origin = 1;
        } else {
            object = NewObject();
            *origin = -1;
        }
        it = m_open->emplace(path, OpenEntry{1, std::move(object)}).first;
    }
    LogDetail(L"DirPath:" + path + L" RefCount:" + std::to_wstring(it->second.count));
    return it->second.object.get();
}

int32_t CDirectoryObjectMgr::ReleaseReference(const std::wstring& path, std::unique_ptr<CDirectoryObject>* last) {
    auto it = m_open->find(path);
    if (it == m_open->end()) return 0;
    int32_t count = --it->second.count;
    LogDetail(L"DirPath:" + path + L" RefCount:" + std::to_wstring(count));
    if (count <= 0) {
        *last = std::move(it->second.object);
        m_open->erase(it);
        return 0;
    }
    return count;
}

void CDirectoryObjectMgr::ReleaseAndMaybeDestroy(const std::wstring& path) {
    std::unique_ptr<CDirectoryObject> object;
    if (ReleaseReference(path, &object) != 0 || !object) return;
    DropUnused(std::move(object));
}

void CDirectoryObjectMgr::DropUnused(std::unique_ptr<CDirectoryObject> object) {
    // Nobody holds the object any more. One that is still open inside (a
    // failed delete) is closed, so that its changes are uploaded; one whose
    // open failed only drops its local files and pending record.
    if (object->GetRefCount() > 0) {
        while (object->GetRefCount() > 1) object->Release();
        object->CloseDirectory();
    } else {
        object->AbandonLocalState();
    }
}

CDirectoryObject* CDirectoryObjectMgr::FindOpenDirectory(const std::wstring& path) {
    auto it = m_open->find(path);
    return it == m_open->end() ? nullptr : it->second.object.get();
}

int32_t CDirectoryObjectMgr::TakeFromCache(const std::wstring& path, std::unique_ptr<CDirectoryObject>* object) {
    std::unique_lock<std::recursive_mutex> hold(*m_cacheLock.Section());
    m_closingDone.wait(hold, [&] { return m_closing.count(path) == 0; });
    auto it = m_cache.find(path);
    if (it == m_cache.end()) {
        object->reset();
        return -1;
    }
    *object = std::move(it->second.object);
    m_cache.erase(it);
    return 0;
}

void CDirectoryObjectMgr::AddToCache(const std::wstring& path, std::unique_ptr<CDirectoryObject> object) {
    CacheEntry entry{std::move(object), ::GetTickCount()};
    if (CachedCount() > kCacheLimit) EvictCachedDirObjs();
    CScopedLock hold(m_cacheLock);
    m_cache[path] = std::move(entry);
}

void CDirectoryObjectMgr::TakeCacheEntry(CacheMap::iterator it, TakenObjects* taken) {
    taken->emplace_back(it->first, std::move(it->second.object));
    m_closing.insert(it->first);
    m_cache.erase(it);
}

void CDirectoryObjectMgr::CloseTakenObjects(TakenObjects taken) {
    if (taken.empty()) return;
    for (auto& [path, object] : taken) {
        object->AddRef();
        object->CloseDirectory();
        object.reset();
    }
    {
        CScopedLock hold(m_cacheLock);
        for (const auto& entry : taken) m_closing.erase(entry.first);
    }
    m_closingDone.notify_all();
}

void CDirectoryObjectMgr::EvictCachedDirObjs() {
    TakenObjects taken;
    {
        CScopedLock hold(m_cacheLock);
        for (size_t i = 0; i < kEvictCount && !m_cache.empty(); ++i) TakeCacheEntry(m_cache.begin(), &taken);
    }
    CloseTakenObjects(std::move(taken));
}

void CDirectoryObjectMgr::FreeCachedDirObjs(uint32_t now) {
    TakenObjects taken;
    {
        CScopedLock hold(m_cacheLock);
        for (auto it = m_cache.begin(); it != m_cache.end();) {
            auto next = std::next(it);
            if (static_cast<uint32_t>(now - it->second.tick) > kIdleMilliseconds) TakeCacheEntry(it, &taken);
            it = next;
        }
    }
    CloseTakenObjects(std::move(taken));
}

void CDirectoryObjectMgr::FreeAllCachedDirObjs() {
    TakenObjects taken;
    {
        CScopedLock hold(m_cacheLock);
        while (!m_cache.empty()) TakeCacheEntry(m_cache.begin(), &taken);
    }
    CloseTakenObjects(std::move(taken));
}

void CDirectoryObjectMgr::CloseLeakedDirectory(PathMap::iterator it) {
    std::unique_ptr<CDirectoryObject> object = std::move(it->second.object);
    const std::wstring path = it->first;
    while (it->second.count > 0) --it->second.count;
    LogDetail(L"###Handle Leak: Closing Directory: " + path);
    while (object->GetRefCount() > 1) object->Release();
    object->CloseDirectory();
    object.reset();
    m_open->erase(it);
}

size_t CDirectoryObjectMgr::CachedCount() {
    CScopedLock hold(m_cacheLock);
    return m_cache.size();
}
size_t CDirectoryObjectMgr::OpenCount() {
    CScopedLock hold(m_openLock);
    return m_open->size();
}
bool CDirectoryObjectMgr::IsCached(const std::wstring& path) {
    CScopedLock hold(m_cacheLock);
    return m_cache.count(path) != 0;
}

// ---- Operations --------------------------------------------------------------------------

template <class Operation>
int32_t CDirectoryObjectMgr::RunOnObject(const std::wstring& path, bool keepOn100, Operation op) {
    CScopedLock hold(m_openLock);
    int origin = 0;
    CDirectoryObject* object = GetDirectoryObject(path, &origin);
    int32_t r;
    if (origin == 1) {
        object->AddRef();
        object->MarkCachedValid();
        r = 0;
    } else {
        r = op(object);
    }
    if (r != 0 && !(keepOn100 && r == 100)) ReleaseAndMaybeDestroy(path);
    return r;
}

// A directory neither open nor cached is read from the cloud outside the open
// lock (a request or two and the entries' local records: the read takes only
// locks of its own object, of the pending-upload file and of the provider),
// so that other directories are opened, searched and closed meanwhile.
int32_t CDirectoryObjectMgr::OpenDirectory(const std::wstring& path) {
    std::unique_ptr<CDirectoryObject> fresh;
    {
        CScopedLock hold(m_openLock);
        AwaitReading(path);
        if (!IsUnknown(path))
            return RunOnObject(path, false, [&](CDirectoryObject* o) { return o->OpenDirectory(path, nullptr); });
        fresh = NewObject();
        std::lock_guard<std::mutex> reading(m_readingLock);
        m_reading.emplace(path, Reading{});
    }
    const int32_t r = fresh->OpenDirectory(path, nullptr);
    {
        std::lock_guard<std::mutex> reading(m_readingLock);
        Reading& done = m_reading.find(path)->second;
        done.result = r;
        done.object = std::move(fresh);
        done.done = true;
    }
    m_readingDone.notify_all();
    CScopedLock hold(m_openLock);
    PublishReading(path);  // unless one who waited for it did
    return r;
}

int32_t CDirectoryObjectMgr::CreateDirectory(const std::wstring& path) {
    return RunOnObject(path, true, [&](CDirectoryObject* o) { return o->CreateDirectory(path, nullptr); });
}

int32_t CDirectoryObjectMgr::OpenRootDirectory(const std::wstring& path) {
    return RunOnObject(path, true, [&](CDirectoryObject* o) { return o->OpenRootDirectory(path, 0); });
}

int32_t CDirectoryObjectMgr::DeleteDirectory(const std::wstring& path, uint8_t recursive) {
    CScopedLock hold(m_openLock);
    int origin = 0;
    CDirectoryObject* object = GetDirectoryObject(path, &origin);
    if (origin == 1) object->MarkCachedValid();
    int32_t r = object->DeleteDirectory(path, nullptr, recursive);
    ReleaseAndMaybeDestroy(path);
    return r;
}

int32_t CDirectoryObjectMgr::DeleteRootDirectory(const std::wstring& path, uint8_t recursive) {
    CScopedLock hold(m_openLock);
    int origin = 0;
    CDirectoryObject* object = GetDirectoryObject(path, &origin);
    if (origin == 1) object->MarkCachedValid();
    int32_t r = object->DeleteRootDirectory(path, nullptr, recursive);
    if (r == 0) object->CloseDirectory();
    ReleaseAndMaybeDestroy(path);
    return r;
}

int32_t CDirectoryObjectMgr::DeleteDirectoryASync(CDeleteManager* deleteManager, const CloudSessionContext* session,
                                                  const std::wstring& path, uint8_t recursive) {
    CScopedLock hold(m_openLock);
    int origin = 0;
    CDirectoryObject* object = GetDirectoryObject(path, &origin);
    if (origin == 1) object->MarkCachedValid();
    int32_t r = object->DeleteDirectoryASync(deleteManager, session, path, nullptr, recursive);
    ReleaseAndMaybeDestroy(path);
    return r;
}

int32_t CDirectoryObjectMgr::DeleteRootDirectoryASync(CDeleteManager* deleteManager, const CloudSessionContext* session,
                                                      const std::wstring& path, uint8_t recursive) {
    CScopedLock hold(m_openLock);
    int origin = 0;
    CDirectoryObject* object = GetDirectoryObject(path, &origin);
    if (origin == 1) object->MarkCachedValid();
    int32_t r = object->DeleteRootDirectoryASync(deleteManager, session, path, nullptr, recursive);
    if (r == 0) object->CloseDirectory();
    ReleaseAndMaybeDestroy(path);
    return r;
}

int32_t CDirectoryObjectMgr::CloseDirectory(const std::wstring& path) {
    CScopedLock hold(m_openLock);
    auto it = m_open->find(path);
    if (it == m_open->end()) return 10;
    CDirectoryObject* object = it->second.object.get();
    const std::wstring key = it->first;
    std::unique_ptr<CDirectoryObject> last;
    ReleaseReference(path, &last);
    object->Release();
    if (last) AddToCache(key, std::move(last));
    return 0;
}

int32_t CDirectoryObjectMgr::GetEntryAt(const std::wstring& path, uint32_t index, CloudFindData* entry) {
    CScopedLock hold(m_openLock);
    CDirectoryObject* object = FindOpenDirectory(path);
    hold.Unlock();
    return object ? object->GetEntryAt(index, entry) : 10;
}

int32_t CDirectoryObjectMgr::IsEntryPresent(const std::wstring& path, const std::wstring& name, uint8_t* present) {
    CScopedLock hold(m_openLock);
    CDirectoryObject* object = FindOpenDirectory(path);
    hold.Unlock();
    return object ? object->IsEntryPresent(name, present) : 10;
}

int32_t CDirectoryObjectMgr::RemoveEntry(const std::wstring& path, const std::wstring& name) {
    CScopedLock hold(m_openLock);
    CDirectoryObject* object = FindOpenDirectory(path);
    hold.Unlock();
    return object ? object->RemoveEntry(name) : 10;
}

int32_t CDirectoryObjectMgr::AddOrUpdateEntry(const std::wstring& path, const std::wstring& name,
                                              const CDirectoryObjectEntry& entry) {
    CScopedLock hold(m_openLock);
    CDirectoryObject* object = FindOpenDirectory(path);
    hold.Unlock();
    return object ? object->AddOrUpdateEntry(name, entry) : 10;
}

int32_t CDirectoryObjectMgr::Flush(const std::wstring& path) {
    CScopedLock hold(m_openLock);
    CDirectoryObject* object = FindOpenDirectory(path);
    hold.Unlock();
    return object ? object->Flush() : 10;
}

std::wstring CDirectoryObjectMgr::GetStoredName(const std::wstring& path, const std::wstring& name) {
    CScopedLock hold(m_openLock);
    CDirectoryObject* object = FindOpenDirectory(path);
    hold.Unlock();
    return object ? object->StoredName(name) : name;
}

int32_t CDirectoryObjectMgr::FindEntry(const std::wstring& path, const std::wstring& name, CloudFindData* entry) {
    CScopedLock hold(m_openLock);
    CDirectoryObject* object = FindOpenDirectory(path);
    hold.Unlock();
    if (!object) return 10;
    return object->FindEntry(name, entry) ? 0 : 7;
}

// ---- Replay -------------------------------------------------------------------------------

namespace {

// A pending record's names come from a file: its record file must be one of
// the library's cache files (the replay reads and then deletes it) and its
// object a directory object of the store.
bool RecordNamesAreSound(const CDirectoryObjectMgrDiskCachedData& record) {
    const std::wstring local = record.GetLocalFile(), object = record.GetObjectName();
    if (!CCloudGlobals::GetInstance()->IsCacheFile(local)) return false;
    if (object.size() <= 4 || object.compare(object.size() - 4, 4, L".dir") != 0 || object[0] == L'\\') return false;
    for (size_t from = 0; from <= object.size();) {
        size_t end = object.find(L'\\', from);
        if (end == std::wstring::npos) end = object.size();
        const std::wstring part = object.substr(from, end - from);
        if (part.empty() || part == L"." || part == L".." || part.find(L'/') != std::wstring::npos) return false;
        from = end + 1;
    }
    return true;
}

template <class Record>
int32_t ReplayFile(const std::wstring& fileName, bool checkStamps, CGLLog* log, CCloudObject* cloudObject,
                   CCloudErrorManagement* errorCache, CCloudStats* stats) {
    int32_t failure = 0;
    {
        Record prototype;
        CSharedRecordFile file(log, fileName, static_cast<int32_t>(prototype.GetSize()));
        for (uint32_t index = 0;; ++index) {
            Record record;
            int32_t r = file.GetRecord(index, record);
            if (r == -2 || r == -1) break;
            if (r != 0) continue;
            if constexpr (std::is_same_v<Record, CDirectoryObjectMgrDiskCachedData_V2>) {
                if (checkStamps && !record.StampsMatch()) continue;
            }
            if (record.GetObjectName().empty() || record.GetLocalFile().empty()) continue;
            if (!RecordNamesAreSound(record)) {
                if (log) log->Log(L"A pending directory record names files outside the cache or the store; dropped");
                file.DeleteRecord(index);
                continue;
            }
            CDirectoryObject replay(log, cloudObject, errorCache, &file, stats);
            r = replay.SyncToCloud(record);
            if (r != 0) {
                failure = r;
                break;
            }
            file.DeleteRecord(index);
        }
    }
    if (failure == 0) DiscardCacheFile(fileName);
    return failure;
}

}  // namespace

int32_t CDirectoryObjectMgr::SyncPendingDirectories(const std::wstring& providerToken, CGLLog* log,
                                                    CCloudObject* cloudObject, CCloudErrorManagement* errorCache,
                                                    CCloudStats* stats) {
    return ReplayFile<CDirectoryObjectMgrDiskCachedData_V2>(
        MakeErrorCacheFilePath(TokenFileName(providerToken) + kPendingSuffix), true, log, cloudObject, errorCache,
        stats);
}

int32_t CDirectoryObjectMgr::SyncPendingDirectoriesV1(const std::wstring& providerToken, CGLLog* log,
                                                      CCloudObject* cloudObject, CCloudErrorManagement* errorCache,
                                                      CCloudStats* stats) {
    return ReplayFile<CDirectoryObjectMgrDiskCachedData>(
        MakeErrorCacheFilePath(TokenFileName(providerToken) + kPendingSuffixV1), false, log, cloudObject, errorCache,
        stats);
}
