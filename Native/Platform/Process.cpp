#include "Process.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Files.h"
#include "Module.h"
#include "Text.h"

#pragma GCC visibility pop

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::gettid()); }

namespace plat {

std::wstring GetProcessName() { return FileNamePart(GetExecutablePath()); }

bool GetEnv(const std::wstring& name, std::wstring* value) {
    const char* v = std::getenv(ToUtf8(name).c_str());
    if (!v) return false;
    if (value) *value = FromUtf8(v);
    return true;
}

void ExitProcessNow(int exitCode) {
    (void)std::fflush(stdout);
    const int low = exitCode & 0xFF;
    std::_Exit(low != 0 || exitCode == 0 ? low : 255);
}

}  // namespace plat
