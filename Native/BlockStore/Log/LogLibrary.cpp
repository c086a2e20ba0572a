// Binds the outside activity log library when BlockStore is loaded. The
// library is looked for beside libBlockStore.so only (never on a search path);
// it may be missing, and then activity entries go to the job's callback.
#include "Errors.h"
#include "Log/LogStream.h"
#include "Module.h"

namespace {

plat::Library* g_logLibrary = nullptr;

const wchar_t kLogLibraryFile[] = L"libLog.so";

__attribute__((constructor)) void BindLogLibrary() {
    if (g_logLibrary) return;
    try {
        const std::wstring folder = plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&BindLogLibrary));
        if (folder.empty()) return;
        auto* library = new plat::Library();
        if (library->Load(folder + L"/" + kLogLibraryFile) != ERROR_SUCCESS) {
            delete library;
            return;
        }
        g_logLibrary = library;
        // A missing export leaves the pointer null; the library stays loaded.
        SetJobLogActivityEx(reinterpret_cast<PFN_JobLogActivityEx>(library->GetProc("JobLogActivityEx")));
    } catch (...) {
    }
}

__attribute__((destructor)) void UnbindLogLibrary() {
    SetJobLogActivityEx(nullptr);
    delete g_logLibrary;
    g_logLibrary = nullptr;
}

}  // namespace
