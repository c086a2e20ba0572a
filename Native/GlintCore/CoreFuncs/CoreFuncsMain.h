// CoreFuncs' process-wide module log, named "CoreFuncs". Exports that log a
// lot keep a CModuleLog(L"CoreFuncs") of their own for the call instead.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "ModuleLog.h"

CModuleLog& CfLog();

// The log member of a class whose log is optional: formats the message (cut
// to maxChars) and writes it to log; nothing when log is null.
void LogFormattedTo(CModuleLog* log, DWORD level, DWORD code, size_t maxChars, const wchar_t* format, va_list args);
