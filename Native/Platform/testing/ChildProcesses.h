// The running children of the test process by program name, for tests that
// kill a program another library started (its id is not handed out), and the
// /proc files of a started program.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace nox_test {

// The content of /proc/<pid>/<name>; empty when the process is gone. A
// process that ends while its file is read gives what was read by then (the
// read fails with ESRCH, which a file stream would throw at its reader).
inline std::string ProcFile(pid_t pid, const char* name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// /proc/<pid>/<name> ("cmdline", "environ") of a program the test started.
// A process just past its exec already has its program name but shows an
// empty command line and environment for a moment, until the kernel has laid
// them out: this waits (at most ten seconds) until the command line is there.
inline std::string StartedProcessFile(pid_t pid, const char* name) {
    for (int i = 0; i < 2000 && ProcFile(pid, "cmdline").empty(); ++i) ::usleep(5000);
    return ProcFile(pid, name);
}

// A running (not yet ended) child of ours whose program is `program`; 0 when none.
inline pid_t FindChild(const std::string& program) {
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string stat = ProcFile(pid, "stat");
        const size_t close = stat.rfind(')');
        if (stat.find("(" + program + ")") == std::string::npos || close == std::string::npos) continue;
        if (stat[close + 2] != 'Z' && std::atoi(stat.c_str() + close + 4) == ::getpid()) found = pid;
    }
    ::closedir(d);
    return found;
}

}  // namespace nox_test
