// WmiLayer: our stand-in of the outside library that wraps the management
// instrumentation (services, class instances, their properties and methods).
//
// Instances come from class providers registered per namespace and class
// name; "root\cimv2" has the host's own classes built in (HostClasses.cpp):
//   Win32_ComputerSystem  Name, Manufacturer, TotalPhysicalMemory (text),
//                         NumberOfProcessors, NumberOfLogicalProcessors
//   Win32_BaseBoard       Manufacturer, Product (firmware tables)
//   Win32_ServerFeature   none: this host has no server roles
//   Win32_Service         none: no Windows services run here
//   Win32_CDROMDrive      Drive, Availability (3: a medium is in), DeviceID
// Other parts of the system register their own classes, methods and
// associations (RegisterClassProvider, RegisterMethod, RegisterAssociation).
//
// Filters compare as WQL does: property texts without regard to case; LIKE
// patterns with "%" (any run) and "_" (one character). Ownership: a service
// pointer belongs to the WmiService it is handed to (copies share it); an
// instance pointer to the WmiObject it is handed to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "WinTypes.h"

#pragma GCC visibility push(default)

namespace WmiLayer {

// One property value.
struct WmiValue {
    enum class Kind { Null, Text, Number, Boolean, TextList, ShortList } kind = Kind::Null;
    std::wstring text;
    int64_t number = 0;
    bool boolean = false;
    std::vector<std::wstring> texts;
    std::vector<uint16_t> shorts;

    static WmiValue Text(const std::wstring& v);
    static WmiValue Number(int64_t v);
    static WmiValue Boolean(bool v);
    static WmiValue Texts(const std::vector<std::wstring>& v);
    static WmiValue Shorts(const std::vector<uint16_t>& v);
    // The value as text: numbers in decimal, booleans "TRUE"/"FALSE", lists empty.
    std::wstring AsText() const;
};

// A class instance (IWbemClassObject).
struct WbemClassObject {
    std::wstring className;
    std::wstring path;                                     // the object path, "Class.Key=\"value\""
    std::map<std::wstring, WmiValue> properties;           // names as registered
    const WmiValue* Find(const std::wstring& name) const;  // without regard to case
};
using IWbemClassObject = WbemClassObject;

// A connection to a namespace (IWbemServices).
struct WbemServices {
    std::wstring nameSpace;
};
using IWbemServices = WbemServices;

using InstanceProvider = std::function<std::vector<WbemClassObject>()>;
// The instances a method's handler gets and the return code it gives.
using MethodHandler = std::function<uint32_t(const WbemClassObject& input, const WbemClassObject& target)>;
// The instances of resultClass associated with the object at objectPath.
using AssociationProvider = std::function<std::vector<WbemClassObject>(const std::wstring& objectPath)>;

void RegisterClassProvider(const std::wstring& nameSpace, const std::wstring& className, InstanceProvider provider);
void RegisterMethod(const std::wstring& nameSpace, const std::wstring& className, const std::wstring& method,
                    MethodHandler handler);
void RegisterAssociation(const std::wstring& nameSpace, const std::wstring& resultClass, AssociationProvider provider);

class WmiLocator {
public:
    WmiLocator();
    ~WmiLocator();
    // A new service of the namespace; null for an unknown namespace.
    IWbemServices* CreateWbemService(const std::wstring& nameSpace);
};

class WmiService {
public:
    explicit WmiService(IWbemServices* service = nullptr);
    WmiService(const WmiService& other);
    WmiService& operator=(const WmiService& other);
    ~WmiService();
    operator IWbemServices*() const;

private:
    std::shared_ptr<IWbemServices> service_;
};

class WmiEnumerator {
public:
    WmiEnumerator(const WmiService& service, const std::wstring& className);
    ~WmiEnumerator();
    void SetEqualFilter(const std::wstring& property, const std::wstring& value);
    void SetLikeFilter(const std::wstring& property, const std::wstring& pattern);
    HRESULT Start();
    // The next instance (owned by the caller), or null at the end.
    IWbemClassObject* Next();

private:
    IWbemServices* service_;
    std::wstring className_;
    std::vector<std::pair<std::wstring, std::wstring>> equal_, like_;
    std::vector<WbemClassObject> found_;
    size_t next_ = 0;
};

class WmiAssociator {
public:
    WmiAssociator(const WmiService& service, const std::wstring& objectPath);
    ~WmiAssociator();
    void SetResultClass(const std::wstring& className);
    HRESULT Start();
    IWbemClassObject* Next();

private:
    IWbemServices* service_;
    std::wstring objectPath_, resultClass_;
    std::vector<WbemClassObject> found_;
    size_t next_ = 0;
};

class WmiObject {
public:
    explicit WmiObject(IWbemClassObject* instance = nullptr);
    WmiObject(const WmiObject& other);
    WmiObject& operator=(const WmiObject& other);
    ~WmiObject();
    bool IsValid() const { return instance_ != nullptr; }
    explicit operator bool() const { return IsValid(); }
    IWbemClassObject* Get() const { return instance_.get(); }

    std::wstring GetProperty(const std::wstring& name) const;
    int32_t GetLongProperty(const std::wstring& name, int32_t defaultValue) const;
    bool GetBoolProperty(const std::wstring& name, bool defaultValue) const;
    std::vector<std::wstring> GetMultiValueProperty(const std::wstring& name) const;

private:
    std::shared_ptr<IWbemClassObject> instance_;
};

class WmiOutputParam {
public:
    explicit WmiOutputParam(uint32_t returnCode = 0) : returnCode_(returnCode) {}
    ~WmiOutputParam() = default;
    // Methods here finish before Invoke returns.
    bool IsRunning() const { return false; }
    HRESULT WaitJobDone(DWORD pollMs, DWORD timeoutMs) const;
    uint32_t GetReturnCode() const { return returnCode_; }

private:
    uint32_t returnCode_;
};

class WmiInputParam {
public:
    explicit WmiInputParam(IWbemClassObject* input);
    ~WmiInputParam();
    void PutValue(const std::wstring& name, int32_t value);
    void PutValue(const std::wstring& name, const std::wstring& value);
    void PutValue(const std::wstring& name, const std::vector<uint16_t>& values);
    void PutValue(const std::wstring& name, const std::vector<std::wstring>& values);
    operator IWbemClassObject*() const { return input_.get(); }

private:
    std::shared_ptr<IWbemClassObject> input_;
};

class WmiMethod {
public:
    WmiMethod(const WmiService& service, const std::wstring& className, const std::wstring& methodName);
    ~WmiMethod();
    // A new, empty input-parameter instance (owned by the caller).
    IWbemClassObject* GetInputParam();
    // Runs the method on the target instance. ERROR_NOT_SUPPORTED (as the
    // return code) for a method nobody registered.
    WmiOutputParam Invoke(IWbemClassObject* input, const WmiObject& target);

private:
    IWbemServices* service_;
    std::wstring className_, methodName_;
};

// Tests: forgets every registered provider, method and association and puts
// the built-in host classes back.
void ResetProvidersForTesting();
// Tests: the resolver configuration the network classes read and write
// instead of the host's "/etc/resolv.conf"; empty restores that.
void SetResolverConfigurationForTesting(const std::string& path);

}  // namespace WmiLayer

#pragma GCC visibility pop
