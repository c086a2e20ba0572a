// The plug-in object of a Java-based plug-in: implements the provider plug-in
// interface by forwarding each slot to its Java bridge. Without a Java VM at
// construction the object has no bridge: every forwarding slot writes its
// missing-bridge line and answers 2. The object answers slots 33, 40, 48 and
// 49 itself.
//
// The Azure flavour forwards the slots of the maker's own cloud service and
// hands objFlag to Java; the S3 flavour keeps the interface's default bodies
// for those slots, and carries slots 4 and 34 out through its slots 5 and 35
// with the flags dropped.
//
// THREAD SAFETY: no lock; the host calls one object from several threads at
// once and the bridge takes each call on its own JNI environment.
#pragma once

#include <memory>
#include <string>

#include "CloudPluginInterface.h"
#include "JavaBridge.h"
#include "RollingLog.h"

namespace jbridge {

struct JavaPluginFlavour {
    const wchar_t* className;   // "ZQAzureCommunicationMgr" (the construction text)
    const wchar_t* logFolder;   // "\\Plugin\\Azure\\Log"
    bool makerServiceAndFlags;  // Azure: forwards slots 13-17, 43, 46, 47, 50, 52 and objFlag
    const JavaBridgeTraits* traits;
};

// The JNI wrapper log of a folder (level fixed at 3); null when it cannot be opened.
std::unique_ptr<CRollingLog> OpenJniWrapperLog(const std::wstring& folder, bool createFolder);

class CJavaPluginObject : public ICloudPluginInterface {
public:
    CJavaPluginObject(const JavaPluginFlavour& flavour, std::wstring home, CJVMInitialization** holder);

    int Init(std::wstring document) override;
    int Init(std::wstring configuration, std::wstring home) override;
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
    int getStorageKey(std::wstring first, std::wstring second, std::wstring* key) override;
    int GetContainerName(std::wstring* name) override;
    int DeleteContainer() override;
    int addJobInfo(CloudJobInfo job) override;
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
    int GetBucketRegion(std::wstring bucket, std::wstring* region) override;
    int WriteCachedObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                          std::wstring* handle) override;
    int IsObjectExist(std::wstring name, int* exists) override;
    int ReadObjectByName(std::wstring name, void* buffer, uint64_t offset, uint64_t* length,
                         const std::wstring* properties, int count, PluginMetaDataMap* metadata) override;
    int ReadObjectByHandle(std::wstring name, void* buffer, uint64_t offset, uint64_t* length,
                           const std::wstring* properties, int count, PluginMetaDataMap* metadata) override;
    int GetLastError() override;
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
    int GetListContainers(std::list<std::wstring>* names) override;
    int GetRegions(std::list<std::wstring>* names) override;
    int GetArchiveSet(std::list<std::wstring>* names) override;
    int IsValidContainer(std::wstring container, int* valid) override;
    int GetObjectActualSize(uint64_t objFlag, uint64_t size, uint64_t* actual) override;
    int GetAccountInfo(CloudAccountInfo* info) override;
    void Release() override;
    void FreeObjectSubListMemory(ObjectSubList* list) override;
    int GetMachineNameList(std::list<std::wstring>* names) override;
    int UpdateStorageKey(std::wstring* key) override;

protected:
    virtual ~CJavaPluginObject();

private:
    // The bridge, or null after writing the missing-bridge text.
    CJavaBridge* Bridge(const wchar_t* missing = L"jniObj is not instaialized");
    void Log(const std::wstring& text);

    const JavaPluginFlavour& m_flavour;
    std::unique_ptr<CJavaBridge> m_bridge;
    std::wstring m_home;
    std::unique_ptr<CRollingLog> m_log;
};

}  // namespace jbridge
