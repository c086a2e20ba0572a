#include "Helpers/DebugHooks.h"

#include <atomic>

#include "Errors.h"
#include "Module.h"

namespace {

std::atomic<PFN_DEBUG_HOOK> g_hook{nullptr};
plat::Library* g_hookLibrary = nullptr;

const wchar_t kHookLibraryFile[] = L"libDebugHooks.so";

__attribute__((constructor)) void BindDebugHooks() {
    if (g_hookLibrary) return;
    try {
        const std::wstring folder = plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&BindDebugHooks));
        if (folder.empty()) return;
        auto* library = new plat::Library();
        if (library->Load(folder + L"/" + kHookLibraryFile) != ERROR_SUCCESS) {
            delete library;
            return;
        }
        g_hookLibrary = library;
        g_hook = reinterpret_cast<PFN_DEBUG_HOOK>(library->GetProc("DebugHook"));
    } catch (...) {
    }
}

__attribute__((destructor)) void UnbindDebugHooks() {
    g_hook = nullptr;
    delete g_hookLibrary;
    g_hookLibrary = nullptr;
}

}  // namespace

PFN_DEBUG_HOOK GetDebugHook() { return g_hook.load(); }

PFN_DEBUG_HOOK SetDebugHook(PFN_DEBUG_HOOK hook) { return g_hook.exchange(hook); }

void CallDebugHook(DWORD point) {
    if (PFN_DEBUG_HOOK hook = g_hook.load()) hook(point);
}
