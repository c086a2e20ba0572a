// CShareConnector: the provider plug-in of vendor type 4 (file system). Every
// cloud object is a file below one root folder, a local folder or a folder on
// a network share (\\server\share\...); backslashes in object names are
// sub-folders; names ending in ".dir" are directory markers (the marker of
// folder D is the file D.dir beside it). Metadata is not stored: "Size" and
// "CreationTime" come from the file itself.
//
// The handle of an open object is its name; one object can hold a name open
// once, for reading or for writing.
//
// With staging on (StageAndFlush), writes and deletes wait for the next
// flush as CPendingFlushes describes; every call here answers as if they
// were done.
//
// THREAD SAFETY: CloudGate's workers call one object from several threads.
// The table of open objects has its own lock; reads and writes through a
// handle run outside it, so a handle is closed only once no thread uses it.
// An object's create, open and close run outside it too, its name marked in
// use meanwhile: another create or open of that name waits for them, so that
// the objects of one name still follow one another.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "CloudPluginInterface.h"
#include "FileSystemObjects.h"

class CRollingLog;

class CShareConnector final : public ICloudPluginInterface {
public:
    explicit CShareConnector(const std::wstring& home);

    int Init(std::wstring document) override;
    int DeInit() override;
    int CreateObject(std::wstring name, std::wstring* handle) override;
    int WriteCachedObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                          uint64_t objFlag, std::wstring* handle) override;
    int WriteObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                    std::wstring* handle) override;
    int WriteObject(std::wstring handle, const void* data, uint64_t length) override;
    int SetObjectMetaData(std::wstring name, PluginMetaDataMap::value_type property) override;
    int CloseObject(std::wstring handle) override;
    int OpenObject(std::wstring name, std::wstring* handle) override;
    int ReadObject(std::wstring handle, void* buffer, uint64_t offset, uint64_t* length) override;
    int GetObjectMetaData(std::wstring name, PluginMetaDataMap* metadata) override;
    int GetObjectMetaData(std::wstring name, std::wstring property, PluginValue* value) override;
    int DeleteObjectByName(std::wstring name) override;
    int DeleteObjectByHandle(const std::wstring* handles, int count) override;
    int DeleteObjectByHandle(std::wstring handle) override;
    int DeleteCachedObjectByName(std::wstring name) override;
    int GetObjectSubList(std::wstring selection, ObjectSubList** list) override;
    int UpdateCachedObjectByName(std::wstring name, const void* data, uint64_t length,
                                 PluginMetaDataMap* metadata) override;
    int UpdateCachedObjectByHandle(std::wstring first, std::wstring second, const void* data, uint64_t length,
                                   PluginMetaDataMap* metadata) override;
    int CreateCachedObject(std::wstring name, std::wstring* handle) override;
    int WriteCachedObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                          std::wstring* handle) override;
    int IsObjectExist(std::wstring name, int* exists) override;
    int ReadObjectByName(std::wstring name, void* buffer, uint64_t offset, uint64_t* length,
                         const std::wstring* properties, int count, PluginMetaDataMap* metadata) override;
    int ReadObjectByHandle(std::wstring name, void* buffer, uint64_t offset, uint64_t* length,
                           const std::wstring* properties, int count, PluginMetaDataMap* metadata) override;
    int GetLastError() override { return 0; }
    int CheckConnectivity() override;
    int GetDefaultObjectSizeRange(uint64_t* minimum, uint64_t* defaultSize, uint64_t* maximum) override;
    int UpdateObject(std::wstring first, std::wstring second, const void* data, uint64_t length,
                     PluginMetaDataMap* metadata, uint64_t objFlag, std::wstring* handle) override;
    int UpdateObject(std::wstring first, std::wstring second, const void* data, uint64_t length,
                     PluginMetaDataMap* metadata, std::wstring* handle) override;
    int GetAllObjectsSize(uint64_t* total) override;
    int GetUniqueAccountName(std::wstring* name) override;
    int GetOwnerName(std::wstring* name) override;
    int IsSameAccount(std::wstring document1, std::wstring document2, int* same) override;
    int GetDeleteBatchSize(int* count) override;
    int CheckAccessRights(int* rights) override;
    void Release() override;
    int StageAndFlush(int stage) override;
    void FreeObjectSubListMemory(ObjectSubList* list) override;

    static constexpr uint64_t kMinimumObjectSize = 1024;
    static constexpr uint64_t kDefaultObjectSize = 1048576;
    static constexpr uint64_t kMaximumObjectSize = 5368709120ull;
    static constexpr int kDeleteBatchSize = 1024;

private:
    ~CShareConnector();

    struct InitSettings {
        std::wstring rootPath, userName, password;
        bool isUnc = false;
        int logLevel = 0;
    };
    static int ParseInitDocument(const std::wstring& document, InitSettings* settings);
    // The table entry of a handle, or null.
    std::shared_ptr<CFileSystemObject> FindObject(const std::wstring& handle);
    bool ObjectExitsInPtrList(const std::wstring& handle);  // REQUIRES: m_tableLock held
    int DeleteObject(const std::wstring& name);
    // chunk: a data chunk, whose flush may wait for the next other commit.
    int CreateWriteObject(const std::wstring& name, std::wstring* handle, bool chunk);
    int WriteWholeObject(const std::wstring& name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                         std::wstring* handle, bool chunk);
    int CommonReadObject(const std::wstring& name, void* buffer, uint64_t offset, uint64_t* length);
    // The object file of a name below the root; 35 for a name that leaves it.
    int ObjectFilePath(const std::wstring& name, std::wstring* path) const;
    // The root, through which every name below it is reached.
    plat::BeneathRoot Beneath() const;
    // The file that holds an object's content now: its staged file while one
    // waits, else its own; false when the object waits for its delete.
    bool ContentFile(const std::wstring& name, std::wstring* file) const;

    // Marks a name in use while its object is made, opened or closed outside
    // m_tableLock (Take waits until no other does, whatever the case of its
    // spelling: the share finds both at one file); the mark goes with it.
    class NameInUse {
    public:
        explicit NameInUse(CShareConnector& owner) : m_owner(owner) {}
        ~NameInUse();
        NameInUse(const NameInUse&) = delete;
        NameInUse& operator=(const NameInUse&) = delete;
        // REQUIRES: hold locks m_tableLock.
        void Take(std::unique_lock<std::mutex>& hold, const std::wstring& name);

    private:
        CShareConnector& m_owner;
        std::wstring m_name;
        bool m_taken = false;
    };

    std::map<std::wstring, std::shared_ptr<CFileSystemObject>> m_objectTable;
    std::set<std::wstring, ObjectNameLess> m_namesInUse;  // keys (ObjectNameKey), guarded by m_tableLock
    std::condition_variable m_nameFreed;
    std::mutex m_tableLock;
    std::shared_ptr<CPendingFlushes> m_pending = std::make_shared<CPendingFlushes>();
    std::wstring m_rootPath;
    std::wstring m_userName;
    std::wstring m_password;
    bool m_isUnc = false;
    CRollingLog* m_log = nullptr;
    int m_initLogLevel = 0;
    bool m_connected = false;
};
