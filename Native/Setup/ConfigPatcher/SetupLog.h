// One line to the setup tools' log when there is one (a null logger writes nothing).
#pragma once

#include "ModuleLog.h"

template <class... Args>
void LogTo(CDRLog* log, DWORD level, DWORD errorCode, const wchar_t* format, Args... args) {
    if (log) log->Log(level, errorCode, format, args...);
}
