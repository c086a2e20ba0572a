// The host's power control starts the init system's shutdown program by its
// absolute path with an argument vector; nothing is read through a shell.
#include "Power.h"

#include <atomic>

#include "Errors.h"
#include "ProcessStart.h"
#include "Token.h"

#pragma GCC visibility pop

namespace plat {
namespace {

class HostPower : public IPowerControl {
public:
    DWORD ExitWindows(UINT flags, DWORD /*reason*/) override {
        ProcessStart start;
        start.program = L"/sbin/shutdown";
        if (flags & EWX_REBOOT) {
            start.args = {L"-r", L"now"};
        } else if (flags & (EWX_SHUTDOWN | EWX_POWEROFF)) {
            start.args = {L"-P", L"now"};
        } else {
            return ERROR_NOT_SUPPORTED;  // a log-off has no counterpart here
        }
        DWORD pid = 0;
        DWORD rc = StartProcess(start, &pid);
        if (rc != ERROR_SUCCESS) return rc;
        DWORD exitCode = 0;
        rc = WaitProcess(pid, &exitCode);
        if (rc != ERROR_SUCCESS) return rc;
        return exitCode == 0 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
    }
};

HostPower g_host;
std::atomic<IPowerControl*> g_power{&g_host};

}  // namespace

IPowerControl& Power() { return *g_power.load(); }

IPowerControl* SetPower(IPowerControl* power) { return g_power.exchange(power ? power : &g_host); }

}  // namespace plat

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
    HANDLE token = nullptr;
    if (plat::OpenProcessToken(&token) != ERROR_SUCCESS) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    bool held = plat::IsTokenPrivilegeEnabled(token, SE_SHUTDOWN_NAME);
    CloseHandle(token);
    if (!held) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    DWORD rc = plat::Power().ExitWindows(flags, reason);
    SetLastError(rc);
    return rc == ERROR_SUCCESS ? TRUE : FALSE;
}
