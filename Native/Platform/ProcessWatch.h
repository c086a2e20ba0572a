// Watching a process that may not be our child, by its id: whether it still
// runs, the file name of its program, and waiting for its end (OpenProcess,
// GetProcessImageFileName, WaitForSingleObject on a process handle).
//
// A process is held by a descriptor of the process itself (pidfd), so a
// process id reused after the end is never mistaken for the process opened.
// The exit code of a process is known only when it is our own child (the
// host keeps it for the parent alone): GetExitCode then gives it after the
// end (the child is not reaped: that stays with whoever waits for it); for
// any other process it gives STILL_ACTIVE while it runs and kExitCodeUnknown
// after.
#pragma once

#include <memory>
#include <string>

#include "UniqueFd.h"
#include "WinTypes.h"

namespace plat {

constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD kExitCodeUnknown = 0xFFFFFFFEu;

class ProcessWatch {
public:
    // 0 and the watch; ERROR_INVALID_PARAMETER when no process has the id.
    static DWORD Open(DWORD pid, std::unique_ptr<ProcessWatch>* out);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // WAIT_OBJECT_0 once the process has ended, WAIT_TIMEOUT, or WAIT_FAILED
    // (the thread's last error set).
    DWORD Wait(DWORD timeoutMs);
    // STILL_ACTIVE while it runs; after the end its exit code (128 + the
    // signal for a killed child) or kExitCodeUnknown. False when the host
    // cannot tell.
    bool GetExitCode(DWORD* code);
    // TerminateProcess: ends the process at once (it cannot refuse). The exit
    // code a caller would give is not kept: the host reports the signal. 0,
    // also when the process had already ended; else the host's error.
    DWORD Terminate();
    // The program's file name without folder ("JobEngine"); empty once the
    // process has ended or when it cannot be read.
    std::wstring ImageFileName() const;
    DWORD Pid() const { return pid_; }

private:
    ProcessWatch(int fd, DWORD pid) : fd_(fd), pid_(pid) {}
    UniqueFd fd_;
    DWORD pid_;
    bool ended_ = false;
    DWORD exitCode_ = kExitCodeUnknown;
};

}  // namespace plat
