// The line an engine library's module log gets for an exception that escaped
// one of its exports (plat::ExportShell's log).
#pragma once

#include "ExportGuard.h"
#include "LogLevels.h"
#include "ModuleLog.h"
#include "Text.h"

inline void LogExportEscape(CModuleLog& log, const plat::ExportEscape& escape) {
    log.Log(kLogError, escape.noMemory ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE, L"%s: unexpected exception: %s",
            plat::FromUtf8(escape.exportName).c_str(), plat::FromUtf8(escape.What()).c_str());
}
