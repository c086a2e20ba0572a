#include "ProcessWatch.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "Errors.h"
#include "KernelObjects.h"
#include "Text.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

#pragma GCC visibility pop

namespace plat {

DWORD ProcessWatch::Open(DWORD pid, std::unique_ptr<ProcessWatch>* out) {
    if (pid == 0 || pid > static_cast<DWORD>(INT_MAX)) return ERROR_INVALID_PARAMETER;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return errno == ESRCH ? ERROR_INVALID_PARAMETER : Win32FromErrno(errno);
    out->reset(new ProcessWatch(fd, pid));
    return 0;
}

ProcessWatch::~ProcessWatch() = default;

DWORD ProcessWatch::Terminate() {
    if (::syscall(SYS_pidfd_send_signal, fd_.Get(), SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return 0;
    return Win32FromErrno(errno);
}

DWORD ProcessWatch::Wait(DWORD timeoutMs) {
    if (ended_) return WAIT_OBJECT_0;
    pollfd p{fd_.Get(), POLLIN, 0};
    const int timeout = timeoutMs == INFINITE ? -1 : static_cast<int>(timeoutMs > INT_MAX ? INT_MAX : timeoutMs);
    for (;;) {
        const int n = ::poll(&p, 1, timeout);
        if (n > 0) return WAIT_OBJECT_0;
        if (n == 0) return WAIT_TIMEOUT;
        if (errno != EINTR) {
            SetLastError(Win32FromErrno(errno));
            return WAIT_FAILED;
        }
    }
}

bool ProcessWatch::GetExitCode(DWORD* code) {
    if (!ended_) {
        if (Wait(0) != WAIT_OBJECT_0) {
            *code = STILL_ACTIVE;
            return true;
        }
        ended_ = true;
        siginfo_t info{};
        // Only a child of ours tells its code; it is left for its own reaper.
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd_.Get()), &info,
                     WEXITED | WNOWAIT | WNOHANG) == 0 &&
            info.si_pid != 0)
            exitCode_ = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status)
                                                   : 128 + static_cast<DWORD>(info.si_status);
    }
    *code = exitCode_;
    return true;
}

std::wstring ProcessWatch::ImageFileName() const {
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return L"";
    std::string path(buf, static_cast<size_t>(n));
    // A program file replaced while it runs reads "<path> (deleted)".
    static const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    const size_t slash = path.rfind('/');
    return FromUtf8(slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace plat
