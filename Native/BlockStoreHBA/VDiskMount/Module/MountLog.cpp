#include "Module/MountLog.h"

#include "ExportLog.h"
#include "Module.h"

namespace {

// The library's entry point: the module log exists from the load on.
__attribute__((constructor)) void VDiskMountAttach() { VdLog(); }

}  // namespace

CModuleLog& VdLog() {
    static CModuleLog log(L"VDiskMount");
    return log;
}

void LogVdEscape(const plat::ExportEscape& escape) { LogExportEscape(VdLog(), escape); }

std::wstring ThisLibraryFolder() { return plat::GetModuleFolderOfAddress(reinterpret_cast<const void*>(&VdLog)); }
