// CoreFuncs' process-wide module log, named "CoreFuncs". Exports that log a
// lot keep a CModuleLog(L"CoreFuncs") of their own for the call instead.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "ExportGuard.h"
#include "ModuleLog.h"

CModuleLog& CfLog();

// How CoreFuncs' exports fail: an escaped exception is logged in CfLog and
// becomes the export's failure value, with the last error set to
// ERROR_NOT_ENOUGH_MEMORY for a failed allocation, else ERROR_INVALID_FUNCTION.
void LogCoreFuncsEscape(const plat::ExportEscape& escape);
inline constexpr plat::ExportShell kCoreFuncsExports{&LogCoreFuncsEscape, true, ERROR_INVALID_FUNCTION};

// The log member of a class whose log is optional: formats the message (cut
// to maxChars) and writes it to log; nothing when log is null.
void LogFormattedTo(CModuleLog* log, DWORD level, DWORD code, size_t maxChars, const wchar_t* format, va_list args);
