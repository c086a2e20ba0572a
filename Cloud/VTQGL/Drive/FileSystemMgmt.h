// File-system instances: one CCloudFileSystemMgmt per account and top-level
// folder (its directory-object manager, open-file table and metadata cache),
// all hanging off the account's CCloudFileSystemMgmtInstancesMgr, which holds
// the account's plug-in binding and routes open-file and find handles back to
// the instance that issued them. Finds and folder statistics of an instance
// live here too.
//
// Sessions sharing an instance: the instance keeps a copy of every user's
// session context; the components work with the context of a session that
// is still open, so nothing of a session that ended (its throttle) is used
// after it ended.
//
// THREAD SAFETY: main lock (instances, users) before an instance's user lock;
// handle and find maps have locks of their own; an instance's find lock
// guards its find contexts.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "Directory/DirectoryObjectMgr.h"
#include "Files/FileManager.h"
#include "Files/MetadataCache.h"
#include "Serialize/Serialization.h"
#include "Session/CloudSessionContext.h"

class IProxySettingsSource;
struct CCloudProviderRecord;
class CCloudFileSystemMgmt;

struct CloudDirectoryStats {
    uint64_t folders = 0;
    uint64_t files = 0;
    uint64_t totalSize = 0;
    uint64_t totalSizeOnCloud = 0;
};

struct CloudFindContext {
    std::wstring regularExpression;
    uint32_t nextIndex = 0;
    std::wstring directory;
    std::wstring pattern;  // what the entries are matched against
};

// Whole-name wildcard match: '*' any run (also none), '?' one character,
// anything else itself; letters compared without case. A direct matcher with
// one back-off point, never a backtracking expression engine.
bool WildcardMatch(const std::wstring& pattern, const std::wstring& name);

class CFileSystemComponents {
public:
    CFileSystemComponents()
        : dirMgr(std::make_unique<CDirectoryObjectMgr>()),
          fileMgr(std::make_unique<CFileManager>()),
          metadataCache(std::make_unique<CMetadataCache>()) {}
    std::unique_ptr<CDirectoryObjectMgr> dirMgr;
    std::unique_ptr<CFileManager> fileMgr;
    std::unique_ptr<CMetadataCache> metadataCache;
};

class CCloudFileSystemMgmt {
public:
    using HandleEvent = std::function<void(uint32_t, CCloudFileSystemMgmt*)>;
    using RemoveHandleEvent = std::function<void(uint32_t)>;
    using FindEvent = std::function<void(const GUID&, CCloudFileSystemMgmt*)>;
    using RemoveFindEvent = std::function<void(const GUID&)>;

    CCloudFileSystemMgmt();
    ~CCloudFileSystemMgmt();
    CCloudFileSystemMgmt(const CCloudFileSystemMgmt&) = delete;
    CCloudFileSystemMgmt& operator=(const CCloudFileSystemMgmt&) = delete;

    int AddUser(const std::wstring& name, const CloudSessionContext& context, const uint8_t* asyncSwitch);
    // `leaving` names the session that leaves (null: the first user's).
    int Release(const CloudSessionContext* leaving = nullptr);
    int32_t GetUserCount();
    void SetAsyncDirUpload(const uint8_t* asyncSwitch);

    int CreateFile(const std::wstring& path, uint32_t openFlag, uint32_t accessMode, int32_t option, uint32_t* handleId,
                   CloudFileParams* params);
    int CloseFile(uint32_t handleId);
    int ReadFile(uint32_t handleId, uint8_t* buffer, uint64_t count, uint64_t* bytesRead, uint32_t* counter);
    int WriteFile(uint32_t handleId, const uint8_t* buffer, uint64_t count, uint64_t* bytesWritten,
                  std::list<std::wstring>* names, uint32_t* counters);
    int FlushFile(uint32_t handleId);
    int SetFilePointer(uint32_t handleId, int64_t distance, uint32_t moveMethod);
    int DeleteFile(const std::wstring& path);
    int DeleteFileEx(const std::wstring& path, CFileDeleteData* record);

    int CreateRootDirectory(const std::wstring& path);
    int CreateDirectory(const std::wstring& path);
    int DeleteRootDirectory(const std::wstring& path, uint8_t recursive);
    int DeleteDirectory(const std::wstring& path, uint8_t recursive);
    int RemoveRootDirectoryAsync(CDeleteManager* deleteManager, const CloudSessionContext* session,
                                 const std::wstring& path, uint8_t recursive);
    int RemoveDirectoryAsync(CDeleteManager* deleteManager, const CloudSessionContext* session,
                             const std::wstring& path, uint8_t recursive);

    int FindFirstFile(const std::wstring& folder, const std::wstring& pattern, GUID* handle, CloudFindData* found);
    int FindNextFile(const GUID& handle, CloudFindData* found);
    int FindCloseFile(const GUID& handle);
    int GetDirectoryStatistics(const std::wstring& folder, uint8_t recursive, CloudDirectoryStats* stats);
    static std::wstring WildcardToRegex(const std::wstring& pattern);
    static void AddToStatistics(CloudDirectoryStats* stats, const CloudFindData& found);

    // The fixed path with every component below the top folder spelt as its
    // directory entry stores it (components not found stay as given).
    std::wstring ResolveStoredSpelling(const std::wstring& fixedPath);

    CFileSystemComponents& Components() { return *m_components; }

    HandleEvent addHandle;
    RemoveHandleEvent removeHandle;
    FindEvent addFind;
    RemoveFindEvent removeFind;

private:
    void LogDetail(const std::wstring& text);
    void LogError(const std::wstring& text);
    void ApplyContext(const CloudSessionContext& context);

    CGLLog* m_log = nullptr;
    int32_t m_userCount = 0;
    std::unique_ptr<std::map<GUID, std::unique_ptr<CloudFindContext>, GuidLessOrder>> m_finds;
    std::unique_ptr<CFileSystemComponents> m_components;
    std::unique_ptr<CLockObject> m_userLock;
    std::unique_ptr<CLockObject> m_findLock;
    std::list<CloudSessionContext> m_users;  // contexts of the sessions using the instance
};

class CCloudFileSystemMgmtInstancesMgr {
public:
    explicit CCloudFileSystemMgmtInstancesMgr(CGLLog* log);
    ~CCloudFileSystemMgmtInstancesMgr();
    CCloudFileSystemMgmtInstancesMgr(const CCloudFileSystemMgmtInstancesMgr&) = delete;
    CCloudFileSystemMgmtInstancesMgr& operator=(const CCloudFileSystemMgmtInstancesMgr&) = delete;

    int GetInstance(IProxySettingsSource* proxySource, const CCloudProviderRecord& record);
    // Binds an already initialised cloud object at the first user (tests and
    // callers that made the binding themselves); the manager owns it then.
    int GetInstanceWithObject(std::unique_ptr<CCloudObject> cloudObject);
    // Drops one user; at the last one releases the plug-in and deletes itself.
    int ReleaseInstance();
    int GetFileSystemMgmt(const CloudSessionContext& context, const uint8_t* asyncSwitch, const std::wstring& path,
                          std::wstring* name, CCloudFileSystemMgmt** instance);
    int ReleaseFileSystemMgmt(const std::wstring& name, const CloudSessionContext* leaving = nullptr);
    int GetInstanceByHandle(uint32_t handleId, CCloudFileSystemMgmt** instance);
    int GetInstanceByFindHandle(const GUID& handle, CCloudFileSystemMgmt** instance);
    static std::wstring GetTopFolderName(const std::wstring& path);
    CCloudObject* GetCloudObject() { return m_cloudObject.get(); }
    size_t InstanceCount();

    void FileSystemMgmt_addHandleEvent(uint32_t handleId, CCloudFileSystemMgmt* instance);
    void FileSystemMgmt_removeHandleEvent(uint32_t handleId);
    void FileSystemMgmt_addFindEvent(const GUID& handle, CCloudFileSystemMgmt* instance);
    void FileSystemMgmt_removeFindEvent(const GUID& handle);

private:
    std::unique_ptr<CCloudObject> m_cloudObject;
    int32_t m_userCount = 0;
    std::unique_ptr<std::map<std::wstring, std::unique_ptr<CCloudFileSystemMgmt>>> m_folders;
    std::unique_ptr<std::map<uint32_t, CCloudFileSystemMgmt*>> m_handles;
    std::unique_ptr<std::map<GUID, CCloudFileSystemMgmt*, GuidLessOrder>> m_finds;
    std::unique_ptr<CLockObject> m_handleLock;
    std::unique_ptr<CLockObject> m_findLock;
    std::unique_ptr<CLockObject> m_mainLock;
    CGLLog* m_log = nullptr;
};
