/*
 * Keeps a process-wide registry of callbacks that play the part of WMI: class providers, method
 * handlers and association providers, stored under lower-case keys built from the namespace and
 * the names. Queries and calls find their callback there by the namespace of the service they
 * hold, copy it under the registry lock and run it after the lock is released. Enumerators and
 * associators collect their results in Start and hand out heap copies through Next, which the
 * object wrapper then reads with typed getters. Creating a locator registers the host's own
 * classes once, so it has to come before the first query.
 */
#include "WmiLayer.h"

#include <mutex>

#include "Errors.h"
#include "Text.h"

namespace WmiLayer {

namespace {

struct Registry {
    std::mutex lock;
    std::map<std::wstring, InstanceProvider> classes;          // "namespace|class", lower case
    std::map<std::wstring, MethodHandler> methods;             // "namespace|class|method"
    std::map<std::wstring, AssociationProvider> associations;  // "namespace|result class"
    // Set as soon as the host classes have been asked for, and cleared only by the testing reset,
    // so that later locators do not register them again.
    bool hostClasses = false;
};

Registry& TheRegistry() {
    // Allocated once and never freed, so the registry is still usable while other static objects
    // are being destroyed at exit.
    static auto* r = new Registry;
    return *r;
}

// Each part is followed by a bar, the last one too: root\cimv2 and Test_Thing give
// "root\cimv2|test_thing|". The closing bar lets a namespace key serve as an exact prefix of its
// class keys.
std::wstring Key(std::initializer_list<std::wstring> parts) {
    std::wstring key;
    for (const std::wstring& p : parts) key += plat::ToLower(p) + L"|";
    return key;
}

}  // namespace

void RegisterHostClasses();  // HostClasses.cpp

namespace {

void EnsureHostClasses() {
    Registry& r = TheRegistry();
    {
        // The lock covers only the flag. The Register functions take the same mutex, which is not
        // recursive, so holding it across the registration below would deadlock.
        std::lock_guard<std::mutex> g(r.lock);
        if (r.hostClasses) return;
        r.hostClasses = true;
    }
    RegisterHostClasses();
}

// WQL LIKE without regard to case: "%" any run, "_" one character.
bool Like(const std::wstring& text, size_t t, const std::wstring& pattern, size_t p) {
    // Compares character by character and recurses only at "%". With "alphabet" and "%ET%", the
    // first "%" fails for k = 0 to 5, matches "et" at k = 6, and the last "%" then takes the empty
    // rest.
    while (p < pattern.size()) {
        if (pattern[p] == L'%') {
            // k may equal the text length, because "%" also matches an empty run at the end.
            for (size_t k = t; k <= text.size(); ++k)
                if (Like(text, k, pattern, p + 1)) return true;
            return false;
        }
        if (t >= text.size()) return false;
        if (pattern[p] != L'_' && plat::UpperChar(pattern[p]) != plat::UpperChar(text[t])) return false;
        ++p;
        ++t;
    }
    // The pattern is used up, so it matches only if the text is too; without a trailing "%" a
    // longer text fails.
    return t == text.size();
}

}  // namespace

// Each of these factories sets the kind and the one member that belongs to it. Readers must check
// the kind first, since the other members hold nothing meaningful.
WmiValue WmiValue::Text(const std::wstring& v) {
    WmiValue x;
    x.kind = Kind::Text;
    x.text = v;
    return x;
}
WmiValue WmiValue::Number(int64_t v) {
    WmiValue x;
    x.kind = Kind::Number;
    x.number = v;
    return x;
}
WmiValue WmiValue::Boolean(bool v) {
    WmiValue x;
    x.kind = Kind::Boolean;
    x.boolean = v;
    return x;
}
WmiValue WmiValue::Texts(const std::vector<std::wstring>& v) {
    WmiValue x;
    x.kind = Kind::TextList;
    x.texts = v;
    return x;
}
WmiValue WmiValue::Shorts(const std::vector<uint16_t>& v) {
    WmiValue x;
    x.kind = Kind::ShortList;
    x.shorts = v;
    return x;
}
// This is also the form the enumerator's filters compare, so a boolean is matched as "TRUE" or
// "FALSE" and the number 4 as "4".
std::wstring WmiValue::AsText() const {
    switch (kind) {
        case Kind::Text:
            return text;
        case Kind::Number:
            return std::to_wstring(number);
        case Kind::Boolean:
            return boolean ? L"TRUE" : L"FALSE";
        // Lists have no single text and come back empty; GetMultiValueProperty is the way to read
        // them.
        default:
            return {};
    }
}

// Scans every property because the names are stored in the case they were written with, while
// lookups ignore case. The pointer refers into this object and must not outlive it.
const WmiValue* WbemClassObject::Find(const std::wstring& name) const {
    for (const auto& [key, value] : properties)
        if (plat::EqualsNoCase(key, name)) return &value;
    return nullptr;
}

void RegisterClassProvider(const std::wstring& nameSpace, const std::wstring& className, InstanceProvider provider) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    // Registering the same namespace and class again replaces the earlier provider. The same holds
    // for methods and associations.
    r.classes[Key({nameSpace, className})] = std::move(provider);
}

void RegisterMethod(const std::wstring& nameSpace, const std::wstring& className, const std::wstring& method,
                    MethodHandler handler) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    r.methods[Key({nameSpace, className, method})] = std::move(handler);
}

void RegisterAssociation(const std::wstring& nameSpace, const std::wstring& resultClass, AssociationProvider provider) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    r.associations[Key({nameSpace, resultClass})] = std::move(provider);
}

void ResetProvidersForTesting() {
    Registry& r = TheRegistry();
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.classes.clear();
        r.methods.clear();
        r.associations.clear();
        r.hostClasses = false;
    }
    // Runs after the lock is released, because it takes the same mutex; with the flag cleared it
    // registers the host classes afresh.
    EnsureHostClasses();
}

// ---- Locator and service -------------------------------------------------------------

WmiLocator::WmiLocator() { EnsureHostClasses(); }
WmiLocator::~WmiLocator() = default;

// Returns a new service object, or nullptr for an unknown namespace. root\cimv2 is accepted
// without looking at the registry.
IWbemServices* WmiLocator::CreateWbemService(const std::wstring& nameSpace) {
    if (!plat::EqualsNoCase(nameSpace, L"root\\cimv2")) {
        // Another namespace exists when something registered classes in it.
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> g(r.lock);
        const std::wstring prefix = Key({nameSpace});
        bool known = false;
        // rfind with position 0 tests for a prefix. Only class providers count here: a namespace
        // with nothing but methods or associations stays unknown.
        for (const auto& c : r.classes) known |= c.first.rfind(prefix, 0) == 0;
        if (!known) return nullptr;
    }
    return new IWbemServices{nameSpace};
}

WmiService::WmiService(IWbemServices* service) : service_(service) {}
WmiService::WmiService(const WmiService& other) = default;
WmiService& WmiService::operator=(const WmiService& other) = default;
WmiService::~WmiService() = default;
WmiService::operator IWbemServices*() const { return service_.get(); }

// ---- Enumerations -------------------------------------------------------------------------

WmiEnumerator::WmiEnumerator(const WmiService& service, const std::wstring& className)
    : service_(service), className_(className) {}
WmiEnumerator::~WmiEnumerator() = default;

// Filters accumulate and an instance has to pass all of them. They are applied while Start
// collects, so they must be set before it.
void WmiEnumerator::SetEqualFilter(const std::wstring& property, const std::wstring& value) {
    equal_.emplace_back(property, value);
}
void WmiEnumerator::SetLikeFilter(const std::wstring& property, const std::wstring& pattern) {
    like_.emplace_back(property, pattern);
}

// Drops earlier results first, so a failed start leaves nothing for Next to return.
HRESULT WmiEnumerator::Start() {
    found_.clear();
    next_ = 0;
    if (!service_) return static_cast<HRESULT>(0x80041003);  // WBEM_E_ACCESS_DENIED: no service
    // The provider is copied out under the lock and called without it, so it may use the registry
    // itself and a slow one does not hold up other threads.
    InstanceProvider provider;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> g(r.lock);
        const auto it = r.classes.find(Key({service_->nameSpace, className_}));
        if (it == r.classes.end()) return static_cast<HRESULT>(0x80041010);  // WBEM_E_INVALID_CLASS
        provider = it->second;
    }
    for (WbemClassObject& o : provider()) {
        bool keep = true;
        for (const auto& [name, value] : equal_) {
            const WmiValue* v = o.Find(name);
            // An instance that lacks the property fails the filter; the test of v also keeps the
            // null pointer from being used.
            keep &= v && plat::EqualsNoCase(v->AsText(), value);
        }
        for (const auto& [name, pattern] : like_) {
            const WmiValue* v = o.Find(name);
            keep &= v && Like(v->AsText(), 0, pattern, 0);
        }
        if (keep) found_.push_back(std::move(o));
    }
    return 0;
}

IWbemClassObject* WmiEnumerator::Next() {
    // A caller that skipped Start gets the query run here. The result code is dropped, so an
    // unknown class shows up only as nullptr.
    if (next_ == 0 && found_.empty()) (void)Start();
    if (next_ >= found_.size()) return nullptr;
    // The caller gets its own copy, independent of the list kept here.
    return new IWbemClassObject(found_[next_++]);
}

WmiAssociator::WmiAssociator(const WmiService& service, const std::wstring& objectPath)
    : service_(service), objectPath_(objectPath) {}
WmiAssociator::~WmiAssociator() = default;
void WmiAssociator::SetResultClass(const std::wstring& className) { resultClass_ = className; }

HRESULT WmiAssociator::Start() {
    found_.clear();
    next_ = 0;
    if (!service_) return static_cast<HRESULT>(0x80041003);
    AssociationProvider provider;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> g(r.lock);
        const auto it = r.associations.find(Key({service_->nameSpace, resultClass_}));
        // Unlike an unknown class in an enumeration, a missing association counts as success with
        // an empty result.
        if (it == r.associations.end()) return 0;  // nothing is associated
        provider = it->second;
    }
    found_ = provider(objectPath_);
    return 0;
}

// Does not start the query by itself: before Start the list is empty and this returns nullptr.
IWbemClassObject* WmiAssociator::Next() {
    if (next_ >= found_.size()) return nullptr;
    return new IWbemClassObject(found_[next_++]);
}

// ---- Objects --------------------------------------------------------------------------------

WmiObject::WmiObject(IWbemClassObject* instance) : instance_(instance) {}
WmiObject::WmiObject(const WmiObject& other) = default;
WmiObject& WmiObject::operator=(const WmiObject& other) = default;
WmiObject::~WmiObject() = default;

// A missing property, an empty text and an invalid object all give an empty string, so callers
// cannot tell them apart here.
std::wstring WmiObject::GetProperty(const std::wstring& name) const {
    const WmiValue* v = instance_ ? instance_->Find(name) : nullptr;
    return v ? v->AsText() : std::wstring();
}

int32_t WmiObject::GetLongProperty(const std::wstring& name, int32_t defaultValue) const {
    const WmiValue* v = instance_ ? instance_->Find(name) : nullptr;
    if (!v) return defaultValue;
    if (v->kind == WmiValue::Kind::Number) return static_cast<int32_t>(v->number);
    // Text is converted only if it has at most ten characters, all digits or minus signs, which
    // keeps the value well inside the 64 bits of stoll. "123456789012" has twelve characters and
    // yields the default.
    if (v->kind == WmiValue::Kind::Text && !v->text.empty() && v->text.size() <= 10 &&
        v->text.find_first_not_of(L"-0123456789") == std::wstring::npos)
        return static_cast<int32_t>(std::stoll(v->text));
    return defaultValue;
}

// Numbers count as true when not zero. Text is not interpreted, so a text "TRUE" gives the
// default.
bool WmiObject::GetBoolProperty(const std::wstring& name, bool defaultValue) const {
    const WmiValue* v = instance_ ? instance_->Find(name) : nullptr;
    if (!v) return defaultValue;
    if (v->kind == WmiValue::Kind::Boolean) return v->boolean;
    if (v->kind == WmiValue::Kind::Number) return v->number != 0;
    return defaultValue;
}

// Short values are turned into decimal text. A property that holds a single value gives an empty
// list, not a list of one.
std::vector<std::wstring> WmiObject::GetMultiValueProperty(const std::wstring& name) const {
    const WmiValue* v = instance_ ? instance_->Find(name) : nullptr;
    if (!v) return {};
    if (v->kind == WmiValue::Kind::TextList) return v->texts;
    std::vector<std::wstring> out;
    if (v->kind == WmiValue::Kind::ShortList)
        for (uint16_t s : v->shorts) out.push_back(std::to_wstring(s));
    return out;
}

// ---- Methods --------------------------------------------------------------------------------

HRESULT WmiOutputParam::WaitJobDone(DWORD /*pollMs*/, DWORD /*timeoutMs*/) const { return 0; }

WmiInputParam::WmiInputParam(IWbemClassObject* input) : input_(input) {}
WmiInputParam::~WmiInputParam() = default;
// All overloads ignore a null parameter object and replace a value already stored under exactly
// the same name.
void WmiInputParam::PutValue(const std::wstring& name, int32_t value) {
    if (input_) input_->properties[name] = WmiValue::Number(value);
}
void WmiInputParam::PutValue(const std::wstring& name, const std::wstring& value) {
    if (input_) input_->properties[name] = WmiValue::Text(value);
}
void WmiInputParam::PutValue(const std::wstring& name, const std::vector<uint16_t>& values) {
    if (input_) input_->properties[name] = WmiValue::Shorts(values);
}
void WmiInputParam::PutValue(const std::wstring& name, const std::vector<std::wstring>& values) {
    if (input_) input_->properties[name] = WmiValue::Texts(values);
}

WmiMethod::WmiMethod(const WmiService& service, const std::wstring& className, const std::wstring& methodName)
    : service_(service), className_(className), methodName_(methodName) {}
WmiMethod::~WmiMethod() = default;

IWbemClassObject* WmiMethod::GetInputParam() { return new IWbemClassObject{L"__PARAMETERS", std::wstring(), {}}; }

// The handler's result becomes the return code. A null service, an unregistered method and an
// invalid target all report ERROR_NOT_SUPPORTED without calling anything.
WmiOutputParam WmiMethod::Invoke(IWbemClassObject* input, const WmiObject& target) {
    MethodHandler handler;
    if (service_) {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> g(r.lock);
        const auto it = r.methods.find(Key({service_->nameSpace, className_, methodName_}));
        if (it != r.methods.end()) handler = it->second;
    }
    if (!handler || !target.Get()) return WmiOutputParam(ERROR_NOT_SUPPORTED);
    // Stands in for a null input, so handlers can take the parameters by reference.
    static const WbemClassObject empty;
    return WmiOutputParam(handler(input ? *input : empty, *target.Get()));
}

}  // namespace WmiLayer
