// The Java bridge of a Java-based plug-in: drives one instance of the
// provider library's plug-in class inside CloudGate's Java VM through JNI.
//
// One call: attach the thread (AutoAttachJVM), take the class of the Java
// object, look the method up by name and JNI signature, convert the
// arguments, call it, read the result object (its error ordinal mapped to a
// plug-in code) and delete every local reference the call made. Nothing is
// cached between calls and the bridge holds no lock: the host calls it from
// several threads at once, all sharing the one Java object.
//
// Codes: 0 success; 40 no environment, no Java object, class or method not
// found, no result object, an unreadable error value, a pending Java
// exception where checked, or a native exception; 41 a write whose Java byte
// array cannot be made; 14 a read whose array elements cannot be had; other
// codes mapped from the Java error ordinal by the plug-in's table. Reads and
// writes longer than a Java array holds are refused (40 and 41), never cut.
//
// A pending Java exception is always described (two information lines) and
// cleared before a call returns.
#pragma once

#include <jni.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <string>

#include "CloudPluginInterface.h"
#include "JavaAttach.h"

class CRollingLog;

namespace jbridge {

class ValueReader;

// What tells the Azure and the S3 bridge apart.
struct JavaBridgeTraits {
    const char* libraryClass;         // "com/zq/AzureLibrary/ZQAzurePlugInLibrary"
    const char* package;              // "com/zq/AzureLibrary/"
    const char* initMethod;           // "AzureInit"
    const char* deInitMethod;         // "AzureDeInit"
    const char* listMethod;           // "GetListContainers"
    const char* listClass;            // "ZQListContainers"
    const char* listField;            // "containers"
    const char* listElementClass;     // "ZQAzureContainer"
    const char* listElementField;     // "containerName"
    const wchar_t* classLookupName;   // "GetAzurePlugInClass"
    const wchar_t* methodLookupName;  // "GetAzurePlugInObjectMethod"
    const wchar_t* objectName;        // "m_ObjZQAzurePlugInLibrary"
    const wchar_t* classNullText;     // "jclsZQAzurePlugInLibrary is NULL"
    const wchar_t* pluginFolder;      // "Azure"
    const wchar_t* const* jarNames;   // the provider library's jars
    int jarCount;
    int (*mapOrdinal)(int);
    AttachMode attach;
};

// The ordinal maps of the two provider libraries (total: anything unlisted gives 23).
int AzureOrdinalToCode(int ordinal);
int S3OrdinalToCode(int ordinal);

class CJavaBridge {
public:
    CJavaBridge(const JavaBridgeTraits& traits, std::wstring home, CJVMInitialization** holder);
    ~CJavaBridge() = default;
    CJavaBridge(const CJavaBridge&) = delete;
    CJavaBridge& operator=(const CJavaBridge&) = delete;

    void AttachLog(CRollingLog* log) { m_log = log; }
    JavaVM* Vm() const { return m_vm; }

    int InitialiseCommunication(const std::wstring& home);
    int StartCommunication();
    int Init(std::wstring document);                          // slot 0
    int Init(std::wstring configuration, std::wstring home);  // slot 1
    int DeInit();                                             // slot 2
    int CreateObject(std::wstring name, std::wstring* handle);
    int WriteObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata, uint64_t objFlag,
                    std::wstring* handle);  // slot 4 (with objFlag)
    int WriteObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                    std::wstring* handle);
    int WriteObject(std::wstring handle, const void* data, uint64_t length);
    int SetObjectMetaData(std::wstring name, std::wstring property, std::wstring value);
    int CloseObject(std::wstring handle);
    int OpenObject(std::wstring name, std::wstring* handle);
    int ReadObject(std::wstring handle, void* buffer, uint64_t offset, uint64_t* length);
    int GetObjectMetaData(std::wstring name, PluginMetaDataMap* metadata);
    int GetObjectMetaData(std::wstring name, std::wstring property, PluginValue* value);
    int GetStorageKey(std::wstring first, std::wstring second, std::wstring* key);
    int GetContainerName(std::wstring* name);
    int DeleteContainer();
    int AddJobInfo(CloudJobInfo job);
    int DeleteObjectByName(std::wstring name);
    int DeleteObjectByHandle(const std::wstring* handles, int count);
    int DeleteObjectByHandle(std::wstring handle);
    int DeleteCachedObjectByName(std::wstring name);
    int GetObjectSubList(std::wstring selection, ObjectSubList** list);
    int UpdateCachedObjectByName(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata);
    int UpdateCachedObjectByHandle(std::wstring first, std::wstring second, const void* data, uint64_t length,
                                   PluginMetaDataMap* metadata);
    int CreateCachedObject(std::wstring name, std::wstring* handle);
    int GetBucketRegion(std::wstring bucket, std::wstring* region);
    int WriteCachedObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                          std::wstring* handle);
    int IsObjectExist(std::wstring name, int* exists);
    int ReadObjectByName(std::wstring name, void* buffer, uint64_t offset, uint64_t* length,
                         const std::wstring* properties, int count, PluginMetaDataMap* metadata);
    int ReadObjectByHandle(std::wstring handle, void* buffer, uint64_t offset, uint64_t* length,
                           const std::wstring* properties, int count, PluginMetaDataMap* metadata);
    int GetLastError() { return 0; }
    int CheckConnectivity();
    int UpdateObject(std::wstring first, std::wstring second, const void* data, uint64_t length,
                     PluginMetaDataMap* metadata, uint64_t objFlag, std::wstring* handle);  // slot 34
    int UpdateObject(std::wstring first, std::wstring second, const void* data, uint64_t length,
                     PluginMetaDataMap* metadata, std::wstring* handle);
    int GetAllObjectsSize(uint64_t* total);
    int GetUniqueAccountName(std::wstring* name);
    int GetOwnerName(std::wstring* name);
    int IsSameAccount(std::wstring first, std::wstring second, int* same);
    int GetListContainers(std::list<std::wstring>* names);
    int GetRegions(std::list<std::wstring>* names);
    int GetArchiveSet(std::list<std::wstring>* names);
    int IsValidContainer(std::wstring container, int* valid);
    int GetObjectActualSize(uint64_t objFlag, uint64_t size, uint64_t* actual);
    int GetAccountInfo(CloudAccountInfo* info);
    int GetMachineNameList(std::list<std::wstring>* names);
    int UpdateStorageKey(std::wstring* key);

    // 1 when no Java exception is pending; else describes and clears it, 0.
    int DescribeException(JNIEnv* env);
    // The plug-in code of a CErrorValue read the strict way (getErrorID must
    // answer an identifier).
    int GetErrorId(JNIEnv* env, jobject error);

private:
    struct Lines;
    class CallScope;
    // What a write slot sends: the bytes, their metadata and (flag forms) objFlag.
    struct Payload {
        const void* data = nullptr;
        uint64_t length = 0;
        PluginMetaDataMap* metadata = nullptr;
        const uint64_t* objFlag = nullptr;
    };
    struct Outcome {
        jobject result = nullptr;
        int code = 0;       // nonzero: the operation ends with it
        bool done = false;  // the operation ends with code, there is no result object to read
    };

    jclass GetPlugInClass(JNIEnv* env);
    jmethodID GetPlugInObjectMethod(JNIEnv* env, jclass cls, const char* name, const std::string& signature);
    std::string Sig(const char* pattern) const;  // '@' stands for the provider package
    std::string Cls(const char* name) const { return std::string(m_traits.package) + name; }
    int InitCall(const std::wstring& first, const std::wstring& second, bool documentForm);
    std::wstring NoObjectText() const { return std::wstring(m_traits.objectName) + L" is failed..."; }
    int Map(int ordinal) const;
    void Error(const std::wstring& text) const;
    void Info(const std::wstring& text) const;

    template <class MakeCall, class ReadResult>
    int Run(const Lines& lines, const char* method, const std::string& signature, MakeCall makeCall,
            ReadResult readResult);
    template <class ReadResult>
    int RunNoArguments(const Lines& lines, const char* method, const std::string& signature, ReadResult readResult);
    int RunForError(const Lines& lines, const char* method, const std::string& signature, bool raw,
                    const std::function<jobject(JNIEnv*, jobject, jmethodID)>& call);
    template <class ReadResult>
    int RunWrite(const Lines& lines, const char* method, const std::string& signature,
                 std::initializer_list<const std::wstring*> names, const Payload& payload, ReadResult readResult);
    // WriteObject (cached false) or WriteCachedObject, answering the object's handle.
    int RunWhole(bool cached, const std::wstring& name, const Payload& payload, std::wstring* handle);
    int RunUpdate(const std::wstring& first, const std::wstring& second, const Payload& payload, std::wstring* handle);
    // Slots taking one name and answering a handle text (emptied when no result comes).
    int RunHandle(const wchar_t* label, const char* method, const std::wstring& name, std::wstring* out);
    int RunAccountText(const wchar_t* label, const char* method, std::wstring* out);
    int RunReadByKey(bool byHandle, const std::wstring& key, void* buffer, uint64_t offset, uint64_t* length,
                     const std::wstring* properties, int count, PluginMetaDataMap* metadata);
    // Adds a result's "values" property array to the map.
    void ReadValues(JNIEnv* env, ValueReader& reader, PluginMetaDataMap* metadata);
    int ReadInto(JNIEnv* env, jobject buffer, const std::wstring& handle, int64_t reported, void* out, uint64_t* length,
                 int code, bool traced);
    int ReadListResult(JNIEnv* env, jobject result, const char* listClass, const char* field, const char* elementClass,
                       const char* elementField, std::list<std::wstring>* names);

    const JavaBridgeTraits& m_traits;
    jobject m_object = nullptr;  // global reference to the Java plug-in object
    JavaVM* m_vm = nullptr;
    CRollingLog* m_log = nullptr;
    std::wstring m_home;
};

}  // namespace jbridge
