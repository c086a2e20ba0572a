// The library's process-wide state: its module log, made when the library
// is loaded and closed when it is unloaded.
#include "BlockStoreMain.h"

namespace {
CModuleLog* g_log = nullptr;

__attribute__((constructor)) void OnLoad() { g_log = new CModuleLog(L"BlockStore", nullptr, TRUE); }
__attribute__((destructor)) void OnUnload() {
    if (g_log) g_log->Close();
}
}  // namespace

CModuleLog& BsLog() {
    if (!g_log) g_log = new CModuleLog(L"BlockStore", nullptr, TRUE);
    return *g_log;
}
