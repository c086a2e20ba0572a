#include "CoreApiMain.h"

#include "ExportLog.h"
#include "Module.h"

namespace coreapi {
namespace {

struct ModuleState {
    // The library entry's one duty: where the library itself lies.
    std::wstring moduleFolder = plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&ModuleFolder));
    CModuleLog transferLog{L"CoreFuncs"};
    std::wstring transferPaths[3];
    std::mutex backupStartLock;
    CModuleLog mainLog{L"CoreApi"};
    CModuleLog mountLog{L"CoreApi"};
    std::set<wchar_t> invalidPathChars{L'<', L'>', L'"', L'|', L'?', L'*'};
};

ModuleState& State() {
    static ModuleState state;
    return state;
}

// Made while the library loads, so that no export ever races its creation.
[[maybe_unused]] const ModuleState& g_loaded = State();

}  // namespace

const std::wstring& ModuleFolder() { return State().moduleFolder; }
CModuleLog& ApiLog() { return State().mainLog; }
void LogCoreApiEscape(const plat::ExportEscape& escape) { LogExportEscape(ApiLog(), escape); }
CModuleLog& MountLog() { return State().mountLog; }
CModuleLog& TransferLog() { return State().transferLog; }
std::wstring* TransferPaths() { return State().transferPaths; }
std::mutex& BackupStartLock() { return State().backupStartLock; }
const std::set<wchar_t>& InvalidPathChars() { return State().invalidPathChars; }

}  // namespace coreapi
