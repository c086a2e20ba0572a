#include "Helpers/DebugHooks.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "Errors.h"
#include "Module.h"

namespace {

std::atomic<PFN_DEBUG_HOOK> g_hook{nullptr};
std::mutex g_bindLock;
plat::Library* g_hookLibrary = nullptr;  // guarded by g_bindLock

const wchar_t kHookLibraryFile[] = L"libDebugHooks.so";
const char kHookFunction[] = "QxDebug";

__attribute__((constructor)) void BindDebugHooksAtLoad() {
    try {
        const std::wstring folder =
            plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&BindDebugHooksAtLoad));
        if (!folder.empty()) BindDebugHooks(folder + L"/" + kHookLibraryFile);
    } catch (...) {
    }
}

__attribute__((destructor)) void UnbindDebugHooksAtUnload() { UnbindDebugHooks(); }

}  // namespace

bool BindDebugHooks(const std::wstring& path) {
    UnbindDebugHooks();
    auto library = std::make_unique<plat::Library>();
    if (library->Load(path) != ERROR_SUCCESS) return false;
    const auto hook = reinterpret_cast<PFN_DEBUG_HOOK>(library->GetProc(kHookFunction));
    // A hook library without its hook is of no use: it does not stay loaded.
    if (!hook) return false;
    std::lock_guard<std::mutex> guard(g_bindLock);
    g_hookLibrary = library.release();
    g_hook = hook;
    return true;
}

void UnbindDebugHooks() {
    std::lock_guard<std::mutex> guard(g_bindLock);
    g_hook = nullptr;
    delete g_hookLibrary;
    g_hookLibrary = nullptr;
}

PFN_DEBUG_HOOK GetDebugHook() { return g_hook.load(); }

PFN_DEBUG_HOOK SetDebugHook(PFN_DEBUG_HOOK hook) { return g_hook.exchange(hook); }

void CallDebugHook(DWORD point) {
    if (PFN_DEBUG_HOOK hook = g_hook.load()) hook(point);
}
