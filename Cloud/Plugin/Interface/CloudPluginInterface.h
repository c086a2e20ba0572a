// The provider plug-in interface: the contract between CloudGate and every
// provider plug-in library.
//
// A plug-in library exports one C function, CreateInstance, which hands out
// one object implementing ICloudPluginInterface. The host loads the library by
// absolute path, creates the object, calls Init (slot 0) with the
// initialisation document, drives object storage through the other slots from
// several threads at once, calls DeInit (slot 2) when Init has returned, ends
// the object with Release (slot 48) and unloads the library.
//
// The virtual operations are declared in slot order (the table's order is the
// object's layout); overloads keep their own slots. 36 slots are pure; the 18
// others have the default bodies below, which every plug-in may keep.
//
// Conventions of every slot:
//   - Results are int codes, 0 for success. The plug-in layer itself answers
//     2 (a Java-based object without its Java bridge), 24 (not supported: the
//     default body) and 40 (a Java call failed); other codes are the
//     provider's. The host maps them to library codes.
//   - Input texts are std::wstring by value: the callee owns its copy.
//   - Output texts are std::wstring* that the plug-in assigns.
//   - Yes/no answers are int* set to 0 or 1; sizes and counts uint64_t*.
//   - Write buffers are a start and a uint64_t length. Read buffers are a
//     start, an offset into the object and a uint64_t* holding the number of
//     bytes wanted on entry (the caller's buffer holds that many) and the
//     number delivered on return.
//   - Name lists returned are std::list<std::wstring>* owned by the caller;
//     the plug-in appends and does not clear.
//   - Arrays of names passed in are a const std::wstring* and an int count.
//   - objFlag is a uint64_t of per-object flags the host keeps with a file
//     (bit 0 compressed, bit 1 encrypted) and passes through unchanged.
//   - Host and plug-ins share one C++ run-time library, so standard-library
//     objects cross the boundary as they are. A sub-list made by a plug-in is
//     freed only by the same plug-in's FreeObjectSubListMemory.
//   - No slot throws to its caller; the host still guards every call and asks
//     GetLastError (slot 31) after a throw.
//
// THREAD SAFETY: the host calls one object from several threads at once; each
// implementation must tolerate concurrent calls. The interface takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "CloudJobInfo.h"

// Property type codes of PluginValue.
constexpr int kPluginValueNumber = 1;    // "Size": decimal byte count
constexpr int kPluginValueDateTime = 3;  // "CreationTime": "%Y-%m-%dT%H:%M:%S" in UTC

// Result codes that the plug-in layer itself produces.
constexpr int kPluginOk = 0;
constexpr int kPluginNoJavaBridge = 2;
constexpr int kPluginNotSupported = 24;
constexpr int kPluginJavaCallFailed = 40;

// One metadata value of an object.
struct PluginValue {
    std::wstring text;
    int type = 0;
};

// Object metadata keyed by property name; passed by pointer, null for none.
using PluginMetaDataMap = std::map<std::wstring, PluginValue>;

// The result of GetObjectSubList: object name to its metadata (may be null).
// The container and every map in it are allocated by the plug-in with new and
// freed only by FreeObjectSubListMemory of the same plug-in.
using ObjectSubList = std::map<std::wstring, PluginMetaDataMap*>;

// Account description filled by GetAccountInfo; the caller constructs it.
struct CloudAccountInfo {
    std::wstring accountIndentity;
    std::wstring accountType;
    std::wstring displayName;
    std::wstring emailAddress;
    int64_t usedSizeInByteTotal = 0;
    int64_t remainedSizeInByteTotal = 0;
};

// Vendor types of a provider account (CloudVendorType) and the plug-in that
// serves them: 0 AmazonS3 and 5 WalrusS3 -> S3Connector; 1 Azure, 6 the
// maker's own service and 7 -> AzureConnector; 4 FileSystem ->
// ShareConnector; 2 IronMountain -> a plug-in outside this system; 3 and
// anything else -> none.
enum CloudVendorType : int {
    kVendorAmazonS3 = 0,
    kVendorAzure = 1,
    kVendorIronMountain = 2,
    kVendorNone = 3,
    kVendorFileSystem = 4,
    kVendorWalrusS3 = 5,
    kVendorOwnService = 6,
    kVendorAzureVariant = 7,
};

// The host's Java VM loader; its first member is the process's JavaVM pointer.
class CJVMInitialization;
// The head of the loader, the one part the plug-ins read: the JavaVM (a
// JavaVM*), null while the host holds no VM.
struct JavaVmLoaderHead {
    std::atomic<void*> javaVm{nullptr};
};

class ICloudPluginInterface {
public:
    ICloudPluginInterface() = default;
    ICloudPluginInterface(const ICloudPluginInterface&) = delete;
    ICloudPluginInterface& operator=(const ICloudPluginInterface&) = delete;

    // 0: the whole initialisation document; the plug-in takes its account from it.
    virtual int Init(std::wstring document) = 0;
    // 1: configuration text and plug-in home folder. Not called by the host.
    virtual int Init(std::wstring configuration, std::wstring home) { return kPluginNotSupported; }
    // 2
    virtual int DeInit() = 0;
    // 3: not called by the host.
    virtual int CreateObject(std::wstring name, std::wstring* handle) = 0;
    // 4: creates an object with the bytes; *handle receives the name it was stored under.
    virtual int WriteCachedObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                                  uint64_t objFlag, std::wstring* handle) = 0;
    // 5: not called by the host.
    virtual int WriteObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                            std::wstring* handle) = 0;
    // 6: appends to an object opened for writing.
    virtual int WriteObject(std::wstring handle, const void* data, uint64_t length) = 0;
    // 7
    virtual int SetObjectMetaData(std::wstring name, PluginMetaDataMap::value_type property) = 0;
    // 8
    virtual int CloseObject(std::wstring handle) = 0;
    // 9
    virtual int OpenObject(std::wstring name, std::wstring* handle) = 0;
    // 10
    virtual int ReadObject(std::wstring handle, void* buffer, uint64_t offset, uint64_t* length) = 0;
    // 11: not called by the host.
    virtual int GetObjectMetaData(std::wstring name, PluginMetaDataMap* metadata) = 0;
    // 12
    virtual int GetObjectMetaData(std::wstring name, std::wstring property, PluginValue* value) = 0;
    // 13
    virtual int getStorageKey(std::wstring first, std::wstring second, std::wstring* key) {
        return kPluginNotSupported;
    }
    // 14: reserved.
    virtual int Reserved14() { return kPluginNotSupported; }
    // 15
    virtual int GetContainerName(std::wstring* name) { return kPluginNotSupported; }
    // 16
    virtual int DeleteContainer() { return kPluginNotSupported; }
    // 17
    virtual int addJobInfo(CloudJobInfo job) { return kPluginNotSupported; }
    // 18: not called by the host.
    virtual int DeleteObjectByName(std::wstring name) = 0;
    // 19: deletes a batch; 0 means that all of them are gone.
    virtual int DeleteObjectByHandle(const std::wstring* handles, int count) = 0;
    // 20
    virtual int DeleteObjectByHandle(std::wstring handle) = 0;
    // 21
    virtual int DeleteCachedObjectByName(std::wstring name) = 0;
    // 22: *list receives a new sub-list whenever the provider answered; the
    // caller sets it to null first and frees any result with slot 49.
    virtual int GetObjectSubList(std::wstring selection, ObjectSubList** list) = 0;
    // 23
    virtual int UpdateCachedObjectByName(std::wstring name, const void* data, uint64_t length,
                                         PluginMetaDataMap* metadata) = 0;
    // 24: not called by the host.
    virtual int UpdateCachedObjectByHandle(std::wstring first, std::wstring second, const void* data, uint64_t length,
                                           PluginMetaDataMap* metadata) = 0;
    // 25
    virtual int CreateCachedObject(std::wstring name, std::wstring* handle) = 0;
    // 26
    virtual int GetBucketRegion(std::wstring bucket, std::wstring* region) { return kPluginNotSupported; }
    // 27
    virtual int WriteCachedObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                                  std::wstring* handle) = 0;
    // 28
    virtual int IsObjectExist(std::wstring name, int* exists) = 0;
    // 29: not called by the host.
    virtual int ReadObjectByName(std::wstring name, void* buffer, uint64_t offset, uint64_t* length,
                                 const std::wstring* properties, int count, PluginMetaDataMap* metadata) = 0;
    // 30
    virtual int ReadObjectByHandle(std::wstring name, void* buffer, uint64_t offset, uint64_t* length,
                                   const std::wstring* properties, int count, PluginMetaDataMap* metadata) = 0;
    // 31: the last provider code.
    virtual int GetLastError() = 0;
    // 32
    virtual int CheckConnectivity() = 0;
    // 33
    virtual int GetDefaultObjectSizeRange(uint64_t* minimum, uint64_t* defaultSize, uint64_t* maximum) = 0;
    // 34
    virtual int UpdateObject(std::wstring first, std::wstring second, const void* data, uint64_t length,
                             PluginMetaDataMap* metadata, uint64_t objFlag, std::wstring* handle) = 0;
    // 35: not called by the host.
    virtual int UpdateObject(std::wstring first, std::wstring second, const void* data, uint64_t length,
                             PluginMetaDataMap* metadata, std::wstring* handle) = 0;
    // 36
    virtual int GetAllObjectsSize(uint64_t* total) = 0;
    // 37
    virtual int GetUniqueAccountName(std::wstring* name) = 0;
    // 38
    virtual int GetOwnerName(std::wstring* name) = 0;
    // 39
    virtual int IsSameAccount(std::wstring document1, std::wstring document2, int* same) = 0;
    // 40: names per delete call (the host's batches are four times that).
    virtual int GetDeleteBatchSize(int* count) = 0;
    // 41
    virtual int GetListContainers(std::list<std::wstring>* names) { return kPluginNotSupported; }
    // 42
    virtual int GetRegions(std::list<std::wstring>* names) { return kPluginNotSupported; }
    // 43
    virtual int GetArchiveSet(std::list<std::wstring>* names) { return kPluginNotSupported; }
    // 44
    virtual int IsValidContainer(std::wstring container, int* valid) { return kPluginNotSupported; }
    // 45
    virtual int CheckAccessRights(int* rights) { return kPluginNotSupported; }
    // 46: without a rule of its own, an object takes its size.
    virtual int GetObjectActualSize(uint64_t objFlag, uint64_t size, uint64_t* actual) {
        if (actual) *actual = size;
        return kPluginOk;
    }
    // 47
    virtual int GetAccountInfo(CloudAccountInfo* info) { return kPluginNotSupported; }
    // 48: deletes the object; the pointer is invalid afterwards.
    virtual void Release() = 0;
    // 49: a null list is ignored.
    virtual void FreeObjectSubListMemory(ObjectSubList* list) = 0;
    // 50
    virtual int GetMachineNameList(std::list<std::wstring>* names) { return kPluginNotSupported; }
    // 51: the group commit of object writes. Makes every object written so
    // far durable and in place (a power cut afterwards keeps them all), then
    // with stage 1 stages the writes that follow: each written object keeps
    // its old content (or stays missing) in the store until the next call,
    // while reads, lists and existence tests of this object answer with the
    // new content; deletes wait for that call too. Stage 0 ends staging.
    // 0 or the provider's code of a failed flush (what could not be made
    // durable stays staged). The default answers 24: the plug-in commits
    // every object at its close, and the caller has nothing to flush.
    virtual int StageAndFlush(int stage) { return kPluginNotSupported; }
    // 52
    virtual int UpdateStorageKey(std::wstring* key) { return kPluginNotSupported; }
    // 53: reserved.
    virtual int Reserved53() { return kPluginNotSupported; }

protected:
    // Objects end only through Release.
    ~ICloudPluginInterface() = default;
};

// The export of every plug-in library: home is the plug-in home folder (the
// host's VTQ folder); javaVmHolder points to a cell holding the host's Java
// VM loader (either level may be null). Null when no object could be made.
extern "C" {
using CreateInstanceFn = ICloudPluginInterface* (*)(std::wstring home, CJVMInitialization** javaVmHolder);
}
constexpr const char* kCreateInstanceExport = "CreateInstance";
