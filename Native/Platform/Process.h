// The current process and thread.
#pragma once

#include <string>

#include "WinTypes.h"

DWORD GetCurrentProcessId();
// The kernel's id of the calling thread (unique machine-wide while it runs).
DWORD GetCurrentThreadId();

namespace plat {

// The executable's file name without folder ("NoxLogMonitor").
std::wstring GetProcessName();
// The value of an environment variable; false when it is not set.
bool GetEnv(const std::wstring& name, std::wstring* value);

}  // namespace plat
