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
// ExitProcess for a program whose other threads (a Java VM's) keep running:
// standard output is flushed and the process ends at once with the code's
// low byte, 255 when that byte is 0 but the code is not (-1 gives 255).
[[noreturn]] void ExitProcessNow(int exitCode);

}  // namespace plat
