// The library's module log ("VDiskMount", UTF-16), made when the library is
// loaded and kept for the life of the process.
#pragma once

#include "ExportGuard.h"
#include "LogLevels.h"
#include "ModuleLog.h"

CModuleLog& VdLog();

// How the exports fail: an escaped exception is logged in VdLog and becomes
// ERROR_NOT_ENOUGH_MEMORY for a failed allocation, else ERROR_GEN_FAILURE.
void LogVdEscape(const plat::ExportEscape& escape);
inline constexpr plat::ExportShell kVDiskMountExports{&LogVdEscape};

// The folder the library was loaded from (no final separator).
std::wstring ThisLibraryFolder();
