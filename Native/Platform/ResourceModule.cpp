#include "ResourceModule.h"

#include <atomic>

#include "Errors.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {
namespace {

std::atomic<ResourceModule*> g_current{nullptr};

}  // namespace

ResourceModule::~ResourceModule() {
    // A module that goes while current leaves no dangling current module.
    ResourceModule* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

DWORD ResourceModule::Load(const std::wstring& absolutePath, std::unique_ptr<ResourceModule>* out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    std::unique_ptr<ResourceModule> module(new ResourceModule());
    if (const DWORD rc = module->library_.Load(absolutePath)) return rc;
    module->lookup_ = reinterpret_cast<NoxResourceLookupFn>(module->library_.GetProc(kNoxResourceLookupExport));
    if (!module->lookup_) return ERROR_BAD_EXE_FORMAT;
    module->path_ = absolutePath;
    *out = std::move(module);
    return ERROR_SUCCESS;
}

LANGID ResourceModule::Language() const {
    const void* data = nullptr;
    size_t size = 0;
    if (!lookup_(static_cast<unsigned>(ResourceKind::Language), 0, &data, &size)) return 1033;
    return static_cast<LANGID>(size);
}

bool ResourceModule::Find(ResourceKind kind, UINT id, std::string* bytes) const {
    const void* data = nullptr;
    size_t size = 0;
    bytes->clear();
    if (!lookup_(static_cast<unsigned>(kind), id, &data, &size) || (!data && size)) return false;
    if (size) bytes->assign(static_cast<const char*>(data), size);
    return true;
}

bool ResourceModule::String(UINT id, std::wstring* out) const {
    std::string utf8;
    const bool found = Find(ResourceKind::String, id, &utf8);
    *out = found ? FromUtf8(utf8) : std::wstring();
    return found;
}

bool ResourceModule::Bitmap(UINT id, std::string* bytes) const { return Find(ResourceKind::Bitmap, id, bytes); }

bool ResourceModule::Icon(UINT id, std::string* bytes) const { return Find(ResourceKind::Icon, id, bytes); }

ResourceModule* CurrentResourceModule() { return g_current.load(); }

ResourceModule* SetCurrentResourceModule(ResourceModule* module) { return g_current.exchange(module); }

std::wstring LoadResourceString(UINT id) {
    std::wstring text;
    if (ResourceModule* m = CurrentResourceModule()) m->String(id, &text);
    return text;
}

std::wstring GetFileLanguageId(const std::wstring& absolutePath) {
    std::unique_ptr<ResourceModule> module;
    if (ResourceModule::Load(absolutePath, &module) != ERROR_SUCCESS) return L"1033";
    return std::to_wstring(module->Language());
}

}  // namespace plat
