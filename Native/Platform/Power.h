// Shutting the machine down or restarting it (ExitWindowsEx). Every request
// goes through one IPowerControl: the host's restarts the machine through its
// init system; tests install one that only records the request, so that no
// test ever restarts the machine it runs on. Programs that tests start are
// kept from it the same way: while the data root holds the recorder file
// (kPowerRecorderFile), the host's control appends each request to it, one
// line ("reboot" or "shutdown"), and starts nothing.
#pragma once

#include "WinTypes.h"

inline constexpr const wchar_t* SE_SHUTDOWN_NAME = L"SeShutdownPrivilege";

constexpr UINT EWX_LOGOFF = 0x0;
constexpr UINT EWX_SHUTDOWN = 0x1;
constexpr UINT EWX_REBOOT = 0x2;
constexpr UINT EWX_FORCE = 0x4;
constexpr UINT EWX_POWEROFF = 0x8;
constexpr UINT EWX_FORCEIFHUNG = 0x10;

namespace plat {

// The recorder file's name in the data root.
inline constexpr const char* kPowerRecorderFile = "power-recorder";

class IPowerControl {
public:
    virtual ~IPowerControl() = default;
    // Starts the shutdown or restart the flags ask for (EWX_*); 0 when it was
    // started, else a Win32 code.
    virtual DWORD ExitWindows(UINT flags, DWORD reason) = 0;
};

// The power control in use: the host's unless a test replaced it.
IPowerControl& Power();
// Replaces the power control (null restores the host's); returns the previous one.
IPowerControl* SetPower(IPowerControl* power);

}  // namespace plat

// ExitWindowsEx: TRUE when the request was started; the process token must
// hold SeShutdownPrivilege, enabled (else FALSE with ERROR_PRIVILEGE_NOT_HELD).
// Sets the thread's last error.
BOOL ExitWindowsEx(UINT flags, DWORD reason);
