// The Windows services of this host as the standby functions ask about them.
// A service is its entry HKLM\SYSTEM\CurrentControlSet\Services\<name> in the
// registry; it runs while a process of the entry's program runs (the first
// word of "ImagePath", or its quoted text, mapped to a host path).
#pragma once

#include <string>

#include "WinTypes.h"

#pragma GCC visibility push(default)

namespace StandbyUtil {

constexpr DWORD kServiceStopped = 1;
constexpr DWORD kServiceRunning = 4;

class WindowsServiceMgr {
public:
    // 1 when the key (a path below HKEY_LOCAL_MACHINE, such as
    // "SYSTEM\CurrentControlSet\Services\VMTools") exists, else 0.
    static int IfServiceExists(const wchar_t* keyPath);
    // The state of service name: kServiceRunning or kServiceStopped. 87 for a
    // null name; ERROR_SERVICE_DOES_NOT_EXIST (1060) without its entry.
    static DWORD QueryServiceState(const wchar_t* name, DWORD* state);
};

}  // namespace StandbyUtil

#pragma GCC visibility pop
