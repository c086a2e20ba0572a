// The host's power control starts the init system's shutdown program by its
// absolute path with an argument vector; nothing is read through a shell.
#include "Power.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "DataRoot.h"
#include "ErrorResults.h"
#include "Errors.h"
#include "ProcessStart.h"
#include "Token.h"
#include "UniqueFd.h"

#pragma GCC visibility pop

namespace plat {
namespace {

// Appends the request to the data root's recorder file when there is one:
// true when it was recorded (rc holds the outcome).
bool Recorded(UINT flags, DWORD* rc) {
    const std::string path = DataRoot() + "/" + kPowerRecorderFile;
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    const std::string line = (flags & EWX_REBOOT)                      ? "reboot\n"
                             : (flags & (EWX_SHUTDOWN | EWX_POWEROFF)) ? "shutdown\n"
                                                                       : "logoff\n";
    const bool written = ::write(fd.Get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
    *rc = written && ::fsync(fd.Get()) == 0 ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
    return true;
}

class HostPower : public IPowerControl {
public:
    DWORD ExitWindows(UINT flags, DWORD /*reason*/) override {
        if (DWORD rc = 0; Recorded(flags, &rc)) return rc;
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
    if (plat::OpenProcessToken(&token) != ERROR_SUCCESS) return plat::FailWith(ERROR_ACCESS_DENIED);
    bool held = plat::IsTokenPrivilegeEnabled(token, SE_SHUTDOWN_NAME);
    CloseHandle(token);
    if (!held) return plat::FailWith(ERROR_PRIVILEGE_NOT_HELD);
    DWORD rc = plat::Power().ExitWindows(flags, reason);
    SetLastError(rc);
    return rc == ERROR_SUCCESS ? TRUE : FALSE;
}
