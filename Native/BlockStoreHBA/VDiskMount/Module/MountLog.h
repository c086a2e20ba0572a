// The library's module log ("VDiskMount", UTF-16), made when the library is
// loaded and kept for the life of the process.
#pragma once

#include "LogLevels.h"
#include "ModuleLog.h"

CModuleLog& VdLog();

// The folder the library was loaded from (no final separator).
std::wstring ThisLibraryFolder();
