// CoreApi's module state: made when the library loads, before any export can
// run, and torn down in reverse order when it unloads. Load order: transfer
// log, transfer paths, backup start lock, main log, mount log, invalid path
// characters.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "ExportGuard.h"
#include "ModuleLog.h"

namespace coreapi {

// The folder of libCoreApi.so (a host path without trailing separator): the
// job programs lie beside it.
const std::wstring& ModuleFolder();
// The module log "CoreApi".
CModuleLog& ApiLog();
// How CoreApi's exports fail: an escaped exception is logged in ApiLog and
// becomes the export's failure value, with the last error set to
// ERROR_NOT_ENOUGH_MEMORY for a failed allocation, else ERROR_INVALID_FUNCTION.
void LogCoreApiEscape(const plat::ExportEscape& escape);
inline constexpr plat::ExportShell kCoreApiExports{&LogCoreApiEscape, true, ERROR_INVALID_FUNCTION};
// The second "CoreApi" log, of the mount exports.
CModuleLog& MountLog();
// The log of the activity-log transfer exports, under CoreFuncs' name.
CModuleLog& TransferLog();
// The three paths of the activity-log transfer (the transfer file, the log
// library's incremental and full notes), refreshed by each transfer export.
std::wstring* TransferPaths();
// Held by QxBackup for its whole launch, so that backup starts in one process
// never overlap.
std::mutex& BackupStartLock();
// The characters no path may hold: < > " | ? *
const std::set<wchar_t>& InvalidPathChars();

}  // namespace coreapi
