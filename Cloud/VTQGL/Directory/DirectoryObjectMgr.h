// CDirectoryObjectMgr: the directory objects of one file-system instance.
// It hands out the one object of a path, counts its users, forwards entry
// operations, and makes uploads late: a closed directory goes into a cache
// and is saved (uploaded when changed) when it leaves it: after 300 seconds
// without use, 20 at a time once more than 250 are cached, or at shutdown.
// Open and cached directories are both keyed by the path compared without
// case (ASCII letters folded), so a directory has one object whatever
// spelling reaches it.
//
// Crash safety: every directory object in use or cached keeps a record in
// <ErrorCache>\<token>_DirDataToCloudSync_V2.cac; the file is deleted at a
// clean shutdown and replayed (SyncPendingDirectories) at the next first
// drive open of the account.
//
// THREAD SAFETY: the open lock serialises opens, creates, deletes and closes;
// entry operations release it before they call the object. Lock order: open
// lock, then cache lock. The timer thread takes only the cache lock. One
// exception: a directory neither open nor cached is read from the cloud
// outside the open lock, into an object nobody else sees until the read
// ended (m_reading); whoever reaches the same path meanwhile waits for it, so
// each path is still opened, created or deleted one step after the other
// while other directories are read side by side.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Directory/DirectoryObject.h"

class CDirectoryObjectMgr {
public:
    static constexpr size_t kCacheLimit = 250;
    static constexpr size_t kEvictCount = 20;
    static constexpr uint32_t kIdleMilliseconds = 300000;
    static constexpr const wchar_t* kPendingSuffix = L"_DirDataToCloudSync_V2.cac";
    static constexpr const wchar_t* kPendingSuffixV1 = L"_DirDataToCloudSync.cac";

    CDirectoryObjectMgr();
    ~CDirectoryObjectMgr();
    CDirectoryObjectMgr(const CDirectoryObjectMgr&) = delete;
    CDirectoryObjectMgr& operator=(const CDirectoryObjectMgr&) = delete;

    void SetFileManager(CFileManager* fileManager) { m_fileManager = fileManager; }
    void Init(const CloudSessionContext& context);
    int32_t SetAsyncDirUpload(const uint8_t* disabled);
    int32_t DeInit();

    int32_t OpenDirectory(const std::wstring& path);
    int32_t CreateDirectory(const std::wstring& path);
    int32_t OpenRootDirectory(const std::wstring& path);
    int32_t DeleteDirectory(const std::wstring& path, uint8_t recursive);
    int32_t DeleteRootDirectory(const std::wstring& path, uint8_t recursive);
    int32_t DeleteDirectoryASync(CDeleteManager* deleteManager, const CloudSessionContext* session,
                                 const std::wstring& path, uint8_t recursive);
    int32_t DeleteRootDirectoryASync(CDeleteManager* deleteManager, const CloudSessionContext* session,
                                     const std::wstring& path, uint8_t recursive);
    int32_t CloseDirectory(const std::wstring& path);

    int32_t GetEntryAt(const std::wstring& path, uint32_t index, CloudFindData* entry);
    int32_t IsEntryPresent(const std::wstring& path, const std::wstring& name, uint8_t* present);
    int32_t RemoveEntry(const std::wstring& path, const std::wstring& name);
    int32_t AddOrUpdateEntry(const std::wstring& path, const std::wstring& name, const CDirectoryObjectEntry& entry);
    int32_t Flush(const std::wstring& path);
    // The stored spelling of an entry of an open directory (name itself when
    // absent or not open).
    std::wstring GetStoredName(const std::wstring& path, const std::wstring& name);
    // The entry of a name in an open directory: 0, 7 no such entry, 10 not open.
    int32_t FindEntry(const std::wstring& path, const std::wstring& name, CloudFindData* entry);

    // Replays the pending directory uploads a previous run left behind.
    static int32_t SyncPendingDirectories(const std::wstring& providerToken, CGLLog* log, CCloudObject* cloudObject,
                                          CCloudErrorManagement* errorCache, CCloudStats* stats);
    static int32_t SyncPendingDirectoriesV1(const std::wstring& providerToken, CGLLog* log, CCloudObject* cloudObject,
                                            CCloudErrorManagement* errorCache, CCloudStats* stats);

    // Frees the cached objects older than 300,000 ms at tick `now` (the
    // timer's work; tests call it with their own clock).
    void FreeCachedDirObjs(uint32_t now);
    void FreeAllCachedDirObjs();
    void EvictCachedDirObjs();
    size_t CachedCount();
    size_t OpenCount();
    bool IsCached(const std::wstring& path);
    const std::wstring& GetPendingFileName() const { return m_pendingFileName; }
    CSharedRecordFile* GetPendingFile() { return m_pendingFile.get(); }

private:
    // The open map and the cache own their objects; an object moves between
    // them whole. Entry operations use the object of an open path after the
    // open lock is left, as before.
    struct OpenEntry {
        int32_t count = 0;
        std::unique_ptr<CDirectoryObject> object;
    };
    struct CacheEntry {
        std::unique_ptr<CDirectoryObject> object;
        uint32_t tick = 0;
    };
    using PathMap = std::map<std::wstring, OpenEntry, EntryNameLess>;
    using CacheMap = std::map<std::wstring, CacheEntry, EntryNameLess>;

    CDirectoryObject* GetDirectoryObject(const std::wstring& path, int* origin);
    // Drops one reference of an open path; the references left. At 0 the
    // path leaves the open map and its object goes to *last.
    int32_t ReleaseReference(const std::wstring& path, std::unique_ptr<CDirectoryObject>* last);
    CDirectoryObject* FindOpenDirectory(const std::wstring& path);
    int32_t TakeFromCache(const std::wstring& path, std::unique_ptr<CDirectoryObject>* object);
    void AddToCache(const std::wstring& path, std::unique_ptr<CDirectoryObject> object);
    // Cached objects leave the cache under its lock and are closed (uploaded)
    // after it is left: the cache's lock is never held while an object's own
    // lock is taken, the order the operations take them in (object, then
    // cache). Their paths stay in m_closing meanwhile, and TakeFromCache
    // waits for them, so that a reopen reads what the close uploaded.
    using TakenObjects = std::vector<std::pair<std::wstring, std::unique_ptr<CDirectoryObject>>>;
    // REQUIRES: m_cacheLock held.
    void TakeCacheEntry(CacheMap::iterator it, TakenObjects* taken);
    void CloseTakenObjects(TakenObjects taken);
    void CloseLeakedDirectory(PathMap::iterator it);
    // Releases the caller's reference; destroys the object when none is left.
    void ReleaseAndMaybeDestroy(const std::wstring& path);
    // Ends an object no one holds (see ReleaseAndMaybeDestroy).
    void DropUnused(std::unique_ptr<CDirectoryObject> object);
    // A new directory object of this manager, not yet open.
    std::unique_ptr<CDirectoryObject> NewObject();
    void CacheTimerThread();
    void LogDetail(const std::wstring& text);
    template <class Operation>
    int32_t RunOnObject(const std::wstring& path, bool keepOn100, Operation op);
    // A read of a directory outside the open lock: its object once it ended.
    struct Reading {
        bool done = false;
        int32_t result = 0;
        std::unique_ptr<CDirectoryObject> object;
    };
    // REQUIRES: m_openLock held. Neither open, nor cached, nor being closed.
    bool IsUnknown(const std::wstring& path);
    // REQUIRES: m_openLock held. Waits for a read of path in progress and
    // publishes its result.
    void AwaitReading(const std::wstring& path);
    // REQUIRES: m_openLock held. A finished read's object becomes the path's
    // open object (its reader's reference), a failed one is dropped; nothing
    // when the read is still running or was published already.
    void PublishReading(const std::wstring& path);

    std::unique_ptr<PathMap> m_open;
    CFileManager* m_fileManager = nullptr;
    CCloudObject* m_cloudObject = nullptr;
    CCloudErrorManagement* m_errorCache = nullptr;
    CGLLog* m_log = nullptr;
    CCloudStats* m_stats = nullptr;
    uint8_t* m_immediateDelete = nullptr;
    CLockObject m_openLock;
    std::mutex m_stopMutex;
    std::condition_variable m_stopSignal;
    bool m_stop = false;
    CLockObject m_cacheLock;
    std::thread m_timerThread;
    CacheMap m_cache;
    std::set<std::wstring, EntryNameLess> m_closing;  // taken from the cache, not yet closed
    std::condition_variable_any m_closingDone;
    std::mutex m_readingLock;  // guards m_reading; taken last, never held while waiting for another lock
    std::condition_variable m_readingDone;
    std::map<std::wstring, Reading, EntryNameLess> m_reading;
    std::wstring m_pendingFileName;
    CDirectoryObjectMgrDiskCachedData_V2 m_recordPrototype;
    std::unique_ptr<CSharedRecordFile> m_pendingFile;
    std::atomic<uint8_t> m_asyncUploadDisabled{0};
};
