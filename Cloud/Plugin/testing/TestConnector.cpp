// The test plug-in: objects in memory shared by every plug-in object of the
// process, scripted faults and call counts (TestConnectorControl.h).
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>

#include "CloudPluginInterface.h"
#include "TestConnectorControl.h"

namespace testconnector {
namespace {

constexpr int kSlots = 54;
constexpr int kNoObject = 3;
constexpr int kNotOpen = 12;

struct StoredObject {
    std::string bytes;
    uint64_t size = 0;
    std::map<std::wstring, std::wstring> properties;
};

struct Pending {
    std::wstring name;
    StoredObject object;
    bool forWriting = false;
};

struct State {
    std::mutex lock;
    std::condition_variable stallChanged;
    std::map<std::wstring, StoredObject> objects;
    std::map<std::wstring, Pending> handles;
    uint64_t nextHandle = 1;
    std::vector<Fault> faults;
    std::array<uint64_t, kSlots> counts{};
    std::vector<int> callLog;
    bool nullMode = false;
    bool stallsReleased = false;
    size_t stalled = 0;
    int lastError = 0;
    std::wstring lastInitDocument;
};

State& S() {
    static State state;
    return state;
}

// What a scripted fault asks of the current call.
struct Action {
    bool fail = false;
    int code = 0;
    bool emptyName = false;
    uint64_t fewerBytes = 0;
};

Action Enter(int slot) {
    State& s = S();
    std::unique_lock<std::mutex> hold(s.lock);
    uint64_t n = ++s.counts[slot];
    s.callLog.push_back(slot);
    Action action;
    auto it = std::find_if(s.faults.begin(), s.faults.end(),
                           [&](const Fault& f) { return f.slot == slot && f.nthCall == n; });
    if (it == s.faults.end()) return action;
    Fault fault = *it;
    s.faults.erase(it);
    switch (fault.kind) {
        case FaultKind::FailWithCode:
            action.fail = true;
            action.code = fault.code;
            s.lastError = fault.code;
            break;
        case FaultKind::SucceedWithEmptyName:
            action.emptyName = true;
            break;
        case FaultKind::DeliverFewerBytes:
            action.fewerBytes = fault.fewerBytes;
            break;
        case FaultKind::Stall:
            ++s.stalled;
            s.stallChanged.notify_all();
            s.stallChanged.wait(hold, [&] { return s.stallsReleased; });
            --s.stalled;
            break;
        case FaultKind::Abort:
            std::raise(SIGKILL);
            break;
    }
    return action;
}

StoredObject MakeObject(const void* data, uint64_t length) {
    StoredObject object;
    object.size = length;
    if (!S().nullMode && length) object.bytes.assign(static_cast<const char*>(data), length);
    return object;
}

void AddProperties(StoredObject& object, const PluginMetaDataMap* metadata) {
    if (!metadata) return;
    for (const auto& [name, value] : *metadata) object.properties[name] = value.text;
}

// Copies from an object into a buffer; *length becomes the bytes delivered.
int CopyOut(const StoredObject& object, void* buffer, uint64_t offset, uint64_t* length, uint64_t fewerBytes) {
    uint64_t available = offset < object.size ? object.size - offset : 0;
    uint64_t count = std::min(*length, available);
    count = count > fewerBytes ? count - fewerBytes : 0;
    if (count) {
        if (object.bytes.size() >= offset + count)
            std::copy_n(object.bytes.data() + offset, count, static_cast<char*>(buffer));
        else
            std::fill_n(static_cast<char*>(buffer), count, 0);
    }
    *length = count;
    return 0;
}

class CTestConnector final : public ICloudPluginInterface {
public:
    int Init(std::wstring document) override {
        Action a = Enter(0);
        if (a.fail) return a.code;
        std::lock_guard<std::mutex> hold(S().lock);
        S().lastInitDocument = document;
        return 0;
    }
    int DeInit() override { return Simple(2); }
    int CreateObject(std::wstring name, std::wstring* handle) override { return OpenForWriting(3, name, handle); }
    int WriteCachedObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata, uint64_t,
                          std::wstring* handle) override {
        return Store(4, name, data, length, metadata, handle);
    }
    int WriteObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                    std::wstring* handle) override {
        return Store(5, name, data, length, metadata, handle);
    }
    int WriteObject(std::wstring handle, const void* data, uint64_t length) override {
        Action a = Enter(6);
        if (a.fail) return a.code;
        std::lock_guard<std::mutex> hold(S().lock);
        auto it = S().handles.find(handle);
        if (it == S().handles.end() || !it->second.forWriting) return kNotOpen;
        StoredObject& o = it->second.object;
        o.size += length;
        if (!S().nullMode && length) o.bytes.append(static_cast<const char*>(data), length);
        return 0;
    }
    int SetObjectMetaData(std::wstring name, PluginMetaDataMap::value_type property) override {
        Action a = Enter(7);
        if (a.fail) return a.code;
        std::lock_guard<std::mutex> hold(S().lock);
        auto it = S().handles.find(name);
        if (it != S().handles.end()) {
            it->second.object.properties[property.first] = property.second.text;
            return 0;
        }
        auto obj = S().objects.find(name);
        if (obj == S().objects.end()) return kNoObject;
        obj->second.properties[property.first] = property.second.text;
        return 0;
    }
    int CloseObject(std::wstring handle) override {
        Action a = Enter(8);
        if (a.fail) return a.code;
        std::lock_guard<std::mutex> hold(S().lock);
        auto it = S().handles.find(handle);
        if (it == S().handles.end()) return kNotOpen;
        if (it->second.forWriting) S().objects[it->second.name] = std::move(it->second.object);
        S().handles.erase(it);
        return 0;
    }
    int OpenObject(std::wstring name, std::wstring* handle) override {
        Action a = Enter(9);
        if (a.fail) return a.code;
        std::lock_guard<std::mutex> hold(S().lock);
        if (a.emptyName) {
            handle->clear();
            return 0;
        }
        auto obj = S().objects.find(name);
        if (obj == S().objects.end()) {
            handle->clear();
            return kNoObject;
        }
        *handle = NewHandle(name);
        S().handles[*handle] = Pending{name, obj->second, false};
        return 0;
    }
    int ReadObject(std::wstring handle, void* buffer, uint64_t offset, uint64_t* length) override {
        Action a = Enter(10);
        if (a.fail) return a.code;
        std::lock_guard<std::mutex> hold(S().lock);
        auto it = S().handles.find(handle);
        if (it == S().handles.end()) return kNotOpen;
        return CopyOut(it->second.object, buffer, offset, length, a.fewerBytes);
    }
    int GetObjectMetaData(std::wstring name, PluginMetaDataMap* metadata) override {
        Action a = Enter(11);
        if (a.fail) return a.code;
        std::lock_guard<std::mutex> hold(S().lock);
        const StoredObject* o = Find(name);
        if (!o) return kNoObject;
        for (const auto& [property, text] : Properties(*o)) (*metadata)[property] = PluginValue{text, 0};
        return 0;
    }
    int GetObjectMetaData(std::wstring name, std::wstring property, PluginValue* value) override {
        Action a = Enter(12);
        if (a.fail) return a.code;
        std::lock_guard<std::mutex> hold(S().lock);
        const StoredObject* o = Find(name);
        if (!o) return kNoObject;
        auto props = Properties(*o);
        auto it = props.find(property);
        if (it == props.end()) return kPluginNotSupported;
        *value = PluginValue{it->second, property == L"Size" ? kPluginValueNumber : kPluginValueDateTime};
        return 0;
    }
    int DeleteObjectByName(std::wstring name) override { return Erase(18, name); }
    int DeleteObjectByHandle(const std::wstring* handles, int count) override {
        Action a = Enter(19);
        if (a.fail) return a.code;
        std::lock_guard<std::mutex> hold(S().lock);
        for (int i = 0; i < count; ++i) S().objects.erase(handles[i]);
        return 0;
    }
    int DeleteObjectByHandle(std::wstring handle) override { return Erase(20, handle); }
    int DeleteCachedObjectByName(std::wstring name) override { return Erase(21, name); }
    int GetObjectSubList(std::wstring selection, ObjectSubList** list) override {
        Action a = Enter(22);
        if (a.fail) return a.code;
        *list = new ObjectSubList();
        std::lock_guard<std::mutex> hold(S().lock);
        for (const auto& [name, object] : S().objects)
            if (name.rfind(selection, 0) == 0) (**list)[name] = nullptr;
        return 0;
    }
    int UpdateCachedObjectByName(std::wstring name, const void* data, uint64_t length,
                                 PluginMetaDataMap* metadata) override {
        std::wstring handle;
        return Store(23, name, data, length, metadata, &handle);
    }
    int UpdateCachedObjectByHandle(std::wstring first, std::wstring second, const void* data, uint64_t length,
                                   PluginMetaDataMap* metadata) override {
        return Store(24, second, data, length, metadata, &first);
    }
    int CreateCachedObject(std::wstring name, std::wstring* handle) override {
        return OpenForWriting(25, name, handle);
    }
    int WriteCachedObject(std::wstring name, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                          std::wstring* handle) override {
        return Store(27, name, data, length, metadata, handle);
    }
    int IsObjectExist(std::wstring name, int* exists) override {
        Action a = Enter(28);
        if (a.fail) return a.code;
        std::lock_guard<std::mutex> hold(S().lock);
        *exists = S().objects.count(name) ? 1 : 0;
        return 0;
    }
    int ReadObjectByName(std::wstring name, void* buffer, uint64_t offset, uint64_t* length, const std::wstring*, int,
                         PluginMetaDataMap*) override {
        return ReadByName(29, name, buffer, offset, length);
    }
    int ReadObjectByHandle(std::wstring name, void* buffer, uint64_t offset, uint64_t* length, const std::wstring*, int,
                           PluginMetaDataMap*) override {
        return ReadByName(30, name, buffer, offset, length);
    }
    int GetLastError() override {
        Enter(31);
        std::lock_guard<std::mutex> hold(S().lock);
        return S().lastError;
    }
    int CheckConnectivity() override { return Simple(32); }
    int GetDefaultObjectSizeRange(uint64_t* minimum, uint64_t* defaultSize, uint64_t* maximum) override {
        Action a = Enter(33);
        if (a.fail) return a.code;
        *minimum = 1024;
        *defaultSize = 1048576;
        *maximum = 5368709120ull;
        return 0;
    }
    int UpdateObject(std::wstring, std::wstring second, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                     uint64_t, std::wstring* handle) override {
        return Store(34, second, data, length, metadata, handle);
    }
    int UpdateObject(std::wstring, std::wstring second, const void* data, uint64_t length, PluginMetaDataMap* metadata,
                     std::wstring* handle) override {
        return Store(35, second, data, length, metadata, handle);
    }
    int GetAllObjectsSize(uint64_t* total) override {
        Action a = Enter(36);
        if (a.fail) return a.code;
        std::lock_guard<std::mutex> hold(S().lock);
        *total = 0;
        for (const auto& entry : S().objects) *total += entry.second.size;
        return 0;
    }
    int GetUniqueAccountName(std::wstring* name) override { return AccountName(37, name); }
    int GetOwnerName(std::wstring* name) override { return AccountName(38, name); }
    int IsSameAccount(std::wstring document1, std::wstring document2, int* same) override {
        Action a = Enter(39);
        if (a.fail) return a.code;
        *same = document1 == document2 ? 1 : 0;
        return 0;
    }
    int GetDeleteBatchSize(int* count) override {
        Action a = Enter(40);
        if (a.fail) return a.code;
        *count = 1;
        return 0;
    }
    void Release() override {
        Enter(48);
        delete this;
    }
    void FreeObjectSubListMemory(ObjectSubList* list) override {
        Enter(49);
        if (!list) return;
        for (auto& entry : *list) delete entry.second;
        delete list;
    }

private:
    ~CTestConnector() = default;

    static std::wstring NewHandle(const std::wstring& name) { return name + L"#" + std::to_wstring(S().nextHandle++); }
    static const StoredObject* Find(const std::wstring& nameOrHandle) {
        auto h = S().handles.find(nameOrHandle);
        if (h != S().handles.end()) return &h->second.object;
        auto o = S().objects.find(nameOrHandle);
        return o == S().objects.end() ? nullptr : &o->second;
    }
    // The stored properties, "Size" always the object's size.
    static std::map<std::wstring, std::wstring> Properties(const StoredObject& o) {
        auto props = o.properties;
        props[L"Size"] = std::to_wstring(o.size);
        return props;
    }
    static int Simple(int slot) {
        Action a = Enter(slot);
        return a.fail ? a.code : 0;
    }
    static int OpenForWriting(int slot, const std::wstring& name, std::wstring* handle) {
        Action a = Enter(slot);
        handle->clear();
        if (a.fail) return a.code;
        if (a.emptyName) return 0;
        std::lock_guard<std::mutex> hold(S().lock);
        *handle = NewHandle(name);
        S().handles[*handle] = Pending{name, StoredObject{}, true};
        return 0;
    }
    static int Store(int slot, const std::wstring& name, const void* data, uint64_t length,
                     const PluginMetaDataMap* metadata, std::wstring* handle) {
        Action a = Enter(slot);
        if (a.fail) return a.code;
        if (a.emptyName) {
            handle->clear();
            return 0;
        }
        StoredObject object = MakeObject(data, length);
        AddProperties(object, metadata);
        std::lock_guard<std::mutex> hold(S().lock);
        S().objects[name] = std::move(object);
        *handle = name;
        return 0;
    }
    static int Erase(int slot, const std::wstring& name) {
        Action a = Enter(slot);
        if (a.fail) return a.code;
        std::lock_guard<std::mutex> hold(S().lock);
        S().objects.erase(name);
        return 0;
    }
    static int ReadByName(int slot, const std::wstring& name, void* buffer, uint64_t offset, uint64_t* length) {
        Action a = Enter(slot);
        if (a.fail) return a.code;
        std::lock_guard<std::mutex> hold(S().lock);
        auto it = S().objects.find(name);
        if (it == S().objects.end()) return kNoObject;
        return CopyOut(it->second, buffer, offset, length, a.fewerBytes);
    }
    static int AccountName(int slot, std::wstring* name) {
        Action a = Enter(slot);
        if (a.fail) return a.code;
        *name = a.emptyName ? std::wstring() : L"TEST_ACCOUNT";
        return 0;
    }
};

}  // namespace

void Reset() {
    State& s = S();
    std::lock_guard<std::mutex> hold(s.lock);
    s.objects.clear();
    s.handles.clear();
    s.faults.clear();
    s.counts.fill(0);
    s.callLog.clear();
    s.nullMode = false;
    s.stallsReleased = false;
    s.lastError = 0;
    s.lastInitDocument.clear();
}

void AddFault(const Fault& fault) {
    std::lock_guard<std::mutex> hold(S().lock);
    S().faults.push_back(fault);
}

size_t PendingFaults() {
    std::lock_guard<std::mutex> hold(S().lock);
    return S().faults.size();
}

uint64_t CallCount(int slot) {
    std::lock_guard<std::mutex> hold(S().lock);
    return slot >= 0 && slot < kSlots ? S().counts[slot] : 0;
}

std::vector<int> CallLog() {
    std::lock_guard<std::mutex> hold(S().lock);
    return S().callLog;
}

void SetNullMode(bool on) {
    std::lock_guard<std::mutex> hold(S().lock);
    S().nullMode = on;
}

void ReleaseStalls() {
    std::lock_guard<std::mutex> hold(S().lock);
    S().stallsReleased = true;
    S().stallChanged.notify_all();
}

void WaitForStalledCalls(size_t n) {
    std::unique_lock<std::mutex> hold(S().lock);
    S().stallChanged.wait(hold, [&] { return S().stalled >= n; });
}

bool GetObjectBytes(const std::wstring& name, std::string* bytes) {
    std::lock_guard<std::mutex> hold(S().lock);
    auto it = S().objects.find(name);
    if (it == S().objects.end()) return false;
    *bytes = it->second.bytes;
    return true;
}

void PutObjectBytes(const std::wstring& name, const std::string& bytes) {
    std::lock_guard<std::mutex> hold(S().lock);
    StoredObject& o = S().objects[name];
    o.bytes = bytes;
    o.size = bytes.size();
}

bool GetObjectProperty(const std::wstring& name, const std::wstring& property, std::wstring* value) {
    std::lock_guard<std::mutex> hold(S().lock);
    auto it = S().objects.find(name);
    if (it == S().objects.end()) return false;
    auto p = it->second.properties.find(property);
    if (p == it->second.properties.end()) return false;
    *value = p->second;
    return true;
}

void SetObjectProperty(const std::wstring& name, const std::wstring& property, const std::wstring& value) {
    std::lock_guard<std::mutex> hold(S().lock);
    S().objects[name].properties[property] = value;
}

std::vector<std::wstring> ObjectNames() {
    std::lock_guard<std::mutex> hold(S().lock);
    std::vector<std::wstring> names;
    for (const auto& entry : S().objects) names.push_back(entry.first);
    return names;
}

std::wstring LastInitDocument() {
    std::lock_guard<std::mutex> hold(S().lock);
    return S().lastInitDocument;
}

}  // namespace testconnector

extern "C" ICloudPluginInterface* CreateInstance(std::wstring, CJVMInitialization**) {
    try {
        return new testconnector::CTestConnector();
    } catch (...) {
        return nullptr;
    }
}
