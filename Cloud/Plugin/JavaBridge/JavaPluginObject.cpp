#include "JavaPluginObject.h"

#include "Files.h"

namespace jbridge {

std::unique_ptr<CRollingLog> OpenJniWrapperLog(const std::wstring& folder, bool createFolder) {
    try {
        if (createFolder) (void)plat::CreateDirectoryTree(folder);
        if (!plat::PathExists(folder)) return nullptr;
        RollingLogSettings settings;
        settings.folder = folder;
        settings.stem = L"JNIWrapper";
        settings.mutexName = L"AZURE_JNIWRAPPER_LOG_MUTEX";
        settings.level = 3;
        settings.highestFile = 10;
        return std::make_unique<CRollingLog>(settings);
    } catch (...) {
        return nullptr;
    }
}

CJavaPluginObject::CJavaPluginObject(const JavaPluginFlavour& flavour, std::wstring home, CJVMInitialization** holder)
    : m_flavour(flavour), m_home(std::move(home)) {
    m_log = OpenJniWrapperLog(m_home + flavour.logFolder, true);
    Log(std::wstring(flavour.className) + L"::Init is Called");
    if (JavaVmOfHolder(holder)) {
        m_bridge = std::make_unique<CJavaBridge>(*flavour.traits, m_home, holder);
        m_bridge->AttachLog(m_log.get());
        m_bridge->StartCommunication();
    } else {
        Log(L"JVM is NULL");
    }
}

CJavaPluginObject::~CJavaPluginObject() {
    if (m_bridge)
        m_bridge.reset();
    else
        Log(L"jniObj is not instaialized");
}

void CJavaPluginObject::Log(const std::wstring& text) {
    if (m_log) m_log->LogAlways(text);
}

CJavaBridge* CJavaPluginObject::Bridge(const wchar_t* missing) {
    if (!m_bridge) Log(missing);
    return m_bridge.get();
}

int CJavaPluginObject::Init(std::wstring document) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->Init(std::move(document)) : kPluginNoJavaBridge;
}

int CJavaPluginObject::Init(std::wstring configuration, std::wstring home) {
    std::unique_ptr<CRollingLog> log = OpenJniWrapperLog(home + m_flavour.logFolder, false);
    if (!log) return kPluginNoJavaBridge;
    CJavaBridge* bridge = Bridge();
    if (!bridge) return kPluginNoJavaBridge;
    log->LogAlways(std::wstring(m_flavour.className) + L"::Init is Called");
    bridge->AttachLog(log.get());
    m_log = std::move(log);
    if (bridge->InitialiseCommunication(home) != 1 || !bridge->Vm()) return kPluginJavaCallFailed;
    int rc = bridge->StartCommunication();
    if (rc != 0) return rc;
    return bridge->Init(std::move(configuration), std::move(home));
}

int CJavaPluginObject::DeInit() {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->DeInit() : kPluginNoJavaBridge;
}

int CJavaPluginObject::CreateObject(std::wstring name, std::wstring* handle) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->CreateObject(std::move(name), handle) : kPluginNoJavaBridge;
}

int CJavaPluginObject::WriteCachedObject(std::wstring name, const void* data, uint64_t length,
                                         PluginMetaDataMap* metadata, uint64_t objFlag, std::wstring* handle) {
    if (!m_flavour.makerServiceAndFlags) return WriteObject(std::move(name), data, length, metadata, handle);
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->WriteObject(std::move(name), data, length, metadata, objFlag, handle) : kPluginNoJavaBridge;
}

int CJavaPluginObject::WriteObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                                   std::wstring* handle) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->WriteObject(std::move(name), data, length, metadata, handle) : kPluginNoJavaBridge;
}

int CJavaPluginObject::WriteObject(std::wstring handle, const void* data, uint64_t length) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->WriteObject(std::move(handle), data, length) : kPluginNoJavaBridge;
}

int CJavaPluginObject::SetObjectMetaData(std::wstring name, PluginMetaDataMap::value_type property) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->SetObjectMetaData(std::move(name), property.first, property.second.text)
                  : kPluginNoJavaBridge;
}

int CJavaPluginObject::CloseObject(std::wstring handle) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->CloseObject(std::move(handle)) : kPluginNoJavaBridge;
}

int CJavaPluginObject::OpenObject(std::wstring name, std::wstring* handle) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->OpenObject(std::move(name), handle) : kPluginNoJavaBridge;
}

int CJavaPluginObject::ReadObject(std::wstring handle, void* buffer, uint64_t offset, uint64_t* length) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->ReadObject(std::move(handle), buffer, offset, length) : kPluginNoJavaBridge;
}

int CJavaPluginObject::GetObjectMetaData(std::wstring name, PluginMetaDataMap* metadata) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->GetObjectMetaData(std::move(name), metadata) : kPluginNoJavaBridge;
}

int CJavaPluginObject::GetObjectMetaData(std::wstring name, std::wstring property, PluginValue* value) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->GetObjectMetaData(std::move(name), std::move(property), value) : kPluginNoJavaBridge;
}

int CJavaPluginObject::getStorageKey(std::wstring first, std::wstring second, std::wstring* key) {
    if (!m_flavour.makerServiceAndFlags) return ICloudPluginInterface::getStorageKey(first, second, key);
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->GetStorageKey(std::move(first), std::move(second), key) : kPluginNoJavaBridge;
}

int CJavaPluginObject::GetContainerName(std::wstring* name) {
    if (!m_flavour.makerServiceAndFlags) return ICloudPluginInterface::GetContainerName(name);
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->GetContainerName(name) : kPluginNoJavaBridge;
}

int CJavaPluginObject::DeleteContainer() {
    if (!m_flavour.makerServiceAndFlags) return ICloudPluginInterface::DeleteContainer();
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->DeleteContainer() : kPluginNoJavaBridge;
}

int CJavaPluginObject::addJobInfo(CloudJobInfo job) {
    if (!m_flavour.makerServiceAndFlags) return ICloudPluginInterface::addJobInfo(job);
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->AddJobInfo(job) : kPluginNoJavaBridge;
}

int CJavaPluginObject::DeleteObjectByName(std::wstring name) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->DeleteObjectByName(std::move(name)) : kPluginNoJavaBridge;
}

int CJavaPluginObject::DeleteObjectByHandle(const std::wstring* handles, int count) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->DeleteObjectByHandle(handles, count) : kPluginNoJavaBridge;
}

int CJavaPluginObject::DeleteObjectByHandle(std::wstring handle) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->DeleteObjectByHandle(std::move(handle)) : kPluginNoJavaBridge;
}

int CJavaPluginObject::DeleteCachedObjectByName(std::wstring name) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->DeleteCachedObjectByName(std::move(name)) : kPluginNoJavaBridge;
}

int CJavaPluginObject::GetObjectSubList(std::wstring selection, ObjectSubList** list) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->GetObjectSubList(std::move(selection), list) : kPluginNoJavaBridge;
}

int CJavaPluginObject::UpdateCachedObjectByName(std::wstring name, const void* data, uint64_t length,
                                                PluginMetaDataMap* metadata) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->UpdateCachedObjectByName(std::move(name), data, length, metadata) : kPluginNoJavaBridge;
}

int CJavaPluginObject::UpdateCachedObjectByHandle(std::wstring first, std::wstring second, const void* data,
                                                  uint64_t length, PluginMetaDataMap* metadata) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->UpdateCachedObjectByHandle(std::move(first), std::move(second), data, length, metadata)
                  : kPluginNoJavaBridge;
}

int CJavaPluginObject::CreateCachedObject(std::wstring name, std::wstring* handle) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->CreateCachedObject(std::move(name), handle) : kPluginNoJavaBridge;
}

int CJavaPluginObject::GetBucketRegion(std::wstring bucket, std::wstring* region) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->GetBucketRegion(std::move(bucket), region) : kPluginNoJavaBridge;
}

int CJavaPluginObject::WriteCachedObject(std::wstring name, const void* data, uint64_t length,
                                         PluginMetaDataMap* metadata, std::wstring* handle) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->WriteCachedObject(std::move(name), data, length, metadata, handle) : kPluginNoJavaBridge;
}

int CJavaPluginObject::IsObjectExist(std::wstring name, int* exists) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->IsObjectExist(std::move(name), exists) : kPluginNoJavaBridge;
}

int CJavaPluginObject::ReadObjectByName(std::wstring name, void* buffer, uint64_t offset, uint64_t* length,
                                        const std::wstring* properties, int count, PluginMetaDataMap* metadata) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->ReadObjectByName(std::move(name), buffer, offset, length, properties, count, metadata)
                  : kPluginNoJavaBridge;
}

int CJavaPluginObject::ReadObjectByHandle(std::wstring name, void* buffer, uint64_t offset, uint64_t* length,
                                          const std::wstring* properties, int count, PluginMetaDataMap* metadata) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->ReadObjectByHandle(std::move(name), buffer, offset, length, properties, count, metadata)
                  : kPluginNoJavaBridge;
}

int CJavaPluginObject::GetLastError() {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->GetLastError() : kPluginNoJavaBridge;
}

int CJavaPluginObject::CheckConnectivity() {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->CheckConnectivity() : kPluginNoJavaBridge;
}

int CJavaPluginObject::GetDefaultObjectSizeRange(uint64_t* minimum, uint64_t* defaultSize, uint64_t* maximum) {
    if (minimum) *minimum = 1024;
    if (defaultSize) *defaultSize = 4294967296ull;
    if (maximum) *maximum = 4294967296ull;
    return kPluginOk;
}

int CJavaPluginObject::UpdateObject(std::wstring first, std::wstring second, const void* data, uint64_t length,
                                    PluginMetaDataMap* metadata, uint64_t objFlag, std::wstring* handle) {
    if (!m_flavour.makerServiceAndFlags)
        return UpdateObject(std::move(first), std::move(second), data, length, metadata, handle);
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->UpdateObject(std::move(first), std::move(second), data, length, metadata, objFlag, handle)
                  : kPluginNoJavaBridge;
}

int CJavaPluginObject::UpdateObject(std::wstring first, std::wstring second, const void* data, uint64_t length,
                                    PluginMetaDataMap* metadata, std::wstring* handle) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->UpdateObject(std::move(first), std::move(second), data, length, metadata, handle)
                  : kPluginNoJavaBridge;
}

int CJavaPluginObject::GetAllObjectsSize(uint64_t* total) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->GetAllObjectsSize(total) : kPluginNoJavaBridge;
}

int CJavaPluginObject::GetUniqueAccountName(std::wstring* name) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->GetUniqueAccountName(name) : kPluginNoJavaBridge;
}

int CJavaPluginObject::GetOwnerName(std::wstring* name) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->GetOwnerName(name) : kPluginNoJavaBridge;
}

int CJavaPluginObject::IsSameAccount(std::wstring document1, std::wstring document2, int* same) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->IsSameAccount(std::move(document1), std::move(document2), same) : kPluginNoJavaBridge;
}

int CJavaPluginObject::GetDeleteBatchSize(int* count) {
    if (count) *count = 1;
    return kPluginOk;
}

int CJavaPluginObject::GetListContainers(std::list<std::wstring>* names) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->GetListContainers(names) : kPluginNoJavaBridge;
}

int CJavaPluginObject::GetRegions(std::list<std::wstring>* names) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->GetRegions(names) : kPluginNoJavaBridge;
}

int CJavaPluginObject::GetArchiveSet(std::list<std::wstring>* names) {
    if (!m_flavour.makerServiceAndFlags) return ICloudPluginInterface::GetArchiveSet(names);
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->GetArchiveSet(names) : kPluginNoJavaBridge;
}

int CJavaPluginObject::IsValidContainer(std::wstring container, int* valid) {
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->IsValidContainer(std::move(container), valid) : kPluginNoJavaBridge;
}

int CJavaPluginObject::GetObjectActualSize(uint64_t objFlag, uint64_t size, uint64_t* actual) {
    if (!m_flavour.makerServiceAndFlags) return ICloudPluginInterface::GetObjectActualSize(objFlag, size, actual);
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->GetObjectActualSize(objFlag, size, actual) : kPluginNoJavaBridge;
}

int CJavaPluginObject::GetAccountInfo(CloudAccountInfo* info) {
    if (!m_flavour.makerServiceAndFlags) return ICloudPluginInterface::GetAccountInfo(info);
    CJavaBridge* bridge = Bridge();
    return bridge ? bridge->GetAccountInfo(info) : kPluginNoJavaBridge;
}

void CJavaPluginObject::Release() { delete this; }

void CJavaPluginObject::FreeObjectSubListMemory(ObjectSubList* list) {
    if (!list) return;
    try {
        for (auto& [name, map] : *list) delete map;
        list->clear();
        delete list;
    } catch (...) {
        Log(L"exception is occured in FreeObjectSubListMemory");
    }
}

int CJavaPluginObject::GetMachineNameList(std::list<std::wstring>* names) {
    if (!m_flavour.makerServiceAndFlags) return ICloudPluginInterface::GetMachineNameList(names);
    CJavaBridge* bridge = Bridge(L"GetMachineNameList -- jniObj is not instaialized");
    return bridge ? bridge->GetMachineNameList(names) : kPluginNoJavaBridge;
}

int CJavaPluginObject::UpdateStorageKey(std::wstring* key) {
    if (!m_flavour.makerServiceAndFlags) return ICloudPluginInterface::UpdateStorageKey(key);
    CJavaBridge* bridge = Bridge(L"UpdateStorageKey -- jniObj is not instaialized");
    return bridge ? bridge->UpdateStorageKey(key) : kPluginNoJavaBridge;
}

}  // namespace jbridge
