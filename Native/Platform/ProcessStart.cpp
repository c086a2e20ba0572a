#include "ProcessStart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Errors.h"
#include "Files.h"
#include "Text.h"
#include "Token.h"
#include "UniqueFd.h"

#pragma GCC visibility pop

extern char** environ;

namespace plat {

namespace {

class SpawnActions {
public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
    bool ok_ = false;
};

}  // namespace

namespace {

// Keeps what fits of n more bytes of a child's output.
void Keep(std::string* output, const char* bytes, ssize_t n, size_t maxOutput) {
    const size_t room = maxOutput > output->size() ? maxOutput - output->size() : 0;
    output->append(bytes, std::min(room, static_cast<size_t>(n)));
}

// The exit code of a wait status: 128 plus the signal number when killed.
DWORD ExitCodeOf(int status) {
    return WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status))
                             : 128u + static_cast<DWORD>(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The child's side of SpawnAs, between fork and exec: system calls only (the
// parent may have other threads). An impersonation of the starting thread is
// left first (its saved user is the process's own), so that it may take the identity;
// errno of the first step that fails goes to report.
[[noreturn]] void BecomeAndExec(const StartIdentity& id, const gid_t* groups, size_t groupCount, const char* program,
                                char* const* argv, int input, int output, const char* folder, int report) {
    auto fail = [report]() {
        const int e = errno;
        (void)!::write(report, &e, sizeof e);
        ::_exit(127);
    };
    uid_t ruid, euid, suid;
    ::getresuid(&ruid, &euid, &suid);
    if (::syscall(SYS_setresuid, -1, suid, -1) != 0) fail();
    if (input >= 0 && ::dup2(input, 0) < 0) fail();
    if (output >= 0 && (::dup2(output, 1) < 0 || ::dup2(output, 2) < 0)) fail();
    // Every other descriptor ends at the exec, the report channel with them.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) fail();
    if (folder && ::chdir(folder) != 0) fail();
    if (::syscall(SYS_setgroups, groupCount, groups) != 0) fail();
    if (::syscall(SYS_setresgid, id.gid, id.gid, id.gid) != 0) fail();
    if (id.uid != 0) {
        if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) fail();
        if (::syscall(SYS_setresuid, id.uid, id.uid, id.uid) != 0) fail();
        // The privileges' capabilities this process holds (a container may lack some).
        struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        struct __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) != 0) fail();
        const uint64_t held = data[0].permitted | (uint64_t{data[1].permitted} << 32);
        const uint64_t caps = id.capabilities & held;
        for (int i = 0; i < 2; ++i)
            data[i].effective = data[i].permitted = data[i].inheritable = static_cast<uint32_t>(caps >> (32 * i));
        if (::syscall(SYS_capset, &header, data) != 0) fail();
        for (int cap = 0; cap < 64; ++cap)
            if ((caps >> cap & 1) && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) fail();
    } else if (::syscall(SYS_setresuid, 0, 0, 0) != 0) {
        fail();
    }
    ::execve(program, argv, environ);
    fail();
    ::_exit(127);
}

// Starts the program as a token's identity (Token.h): fork, the identity,
// exec. 0 or the errno of the step that failed.
int SpawnAs(const StartIdentity& id, const std::string& program, const std::vector<char*>& argv, int input, int output,
            const std::string& folder, pid_t* child) {
    const std::vector<gid_t> groups(id.groups.begin(), id.groups.end());
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    UniqueFd readEnd(report[0]), writeEnd(report[1]);
    const pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0)
        BecomeAndExec(id, groups.data(), groups.size(), program.c_str(), argv.data(), input, output,
                      folder.empty() ? nullptr : folder.c_str(), writeEnd.Get());
    writeEnd.Reset();
    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(readEnd.Get(), &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        ::waitpid(pid, nullptr, 0);
        return childErrno ? childErrno : EPERM;
    }
    *child = pid;
    return 0;
}

// Starts the child; outputFd >= 0 becomes its standard output and error.
DWORD Start(const ProcessStart& start, int outputFd, DWORD* pid) {
    std::string host;
    DWORD rc = MapPath(start.program, &host);
    if (rc) return rc;
    if (host.empty() || host[0] != '/') return ERROR_BAD_PATHNAME;

    std::vector<std::string> argStore;
    argStore.reserve(start.args.size() + 1);
    argStore.push_back(host);
    for (const std::wstring& a : start.args) argStore.push_back(ToUtf8(a));
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnActions fa;
    if (!fa.ok()) return ERROR_NOT_ENOUGH_MEMORY;
    UniqueFd parentEnd, childEnd;
    if (start.feedStdin) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Win32FromErrno(errno);
        parentEnd.Reset(sv[0]);
        childEnd.Reset(sv[1]);
        // dup2 onto 0 clears close-on-exec on the child's copy only.
        if (::posix_spawn_file_actions_adddup2(fa.get(), childEnd.Get(), 0) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (outputFd >= 0 && (::posix_spawn_file_actions_adddup2(fa.get(), outputFd, 1) != 0 ||
                          ::posix_spawn_file_actions_adddup2(fa.get(), outputFd, 2) != 0))
        return ERROR_NOT_ENOUGH_MEMORY;
    if (::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    std::string folder;
    if (!start.currentFolder.empty()) {
        if ((rc = MapPath(start.currentFolder, &folder))) return rc;
        if (::posix_spawn_file_actions_addchdir_np(fa.get(), folder.c_str()) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    }

    pid_t child = 0;
    StartIdentity identity;
    if (start.userToken && !StartIdentityOfToken(start.userToken, &identity)) return ERROR_INVALID_HANDLE;
    uid_t ruid, euid, suid;
    ::getresuid(&ruid, &euid, &suid);
    int err = 0;
    if (start.userToken && suid == 0) {
        err = SpawnAs(identity, host, argv, childEnd.Get(), outputFd, folder, &child);
    } else {
        // The child is this process's, not the identity the thread impersonates.
        const ProcessIdentityScope asProcess;
        err = ::posix_spawn(&child, host.c_str(), fa.get(), nullptr, argv.data(), environ);
    }
    if (err != 0) return Win32FromErrno(err);
    childEnd.Reset();

    if (start.feedStdin) {
        size_t off = 0;
        while (off < start.stdinBytes.size()) {
            const ssize_t n =
                ::send(parentEnd.Get(), start.stdinBytes.data() + off, start.stdinBytes.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the child closed its input: what it does without it is its affair
            off += static_cast<size_t>(n);
        }
        ::shutdown(parentEnd.Get(), SHUT_WR);
        parentEnd.Reset();
    }
    if (pid) *pid = static_cast<DWORD>(child);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD StartProcess(const ProcessStart& start, DWORD* pid) {
    if (start.outputFile.empty()) return Start(start, -1, pid);
    std::string host;
    const DWORD rc = MapPath(start.outputFile, &host);
    if (rc) return rc;
    const UniqueFd output(::open(host.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!output) return Win32FromErrno(errno);
    return Start(start, output.Get(), pid);
}

DWORD StartCommandLine(const std::wstring& commandLine, const std::wstring& currentFolder, DWORD* pid) {
    const std::vector<std::wstring> words = SplitCommandLine(commandLine);
    if (words.empty() || words[0].empty()) return ERROR_FILE_NOT_FOUND;
    ProcessStart start;
    start.program = words[0];
    if (!PathExists(start.program) && start.program.size() > 4 &&
        EqualsNoCase(start.program.substr(start.program.size() - 4), L".exe"))
        start.program.resize(start.program.size() - 4);
    start.args.assign(words.begin() + 1, words.end());
    start.currentFolder = currentFolder;
    return StartProcess(start, pid);
}

namespace {

// The resident memory of a process in bytes; 0 when it cannot be read.
uint64_t ResidentBytes(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
    const UniqueFd statm(::open(path, O_RDONLY | O_CLOEXEC));
    if (!statm) return 0;
    char text[128] = {};
    if (::read(statm.Get(), text, sizeof text - 1) <= 0) return 0;
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

DWORD RunCapturingOutputLimited(const ProcessStart& start, const RunLimits& limits, std::string* output,
                                DWORD* exitCode, size_t maxOutput) {
    if (!output) return ERROR_INVALID_PARAMETER;
    output->clear();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Win32FromErrno(errno);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    DWORD pid = 0;
    const DWORD rc = Start(start, writeEnd.Get(), &pid);
    writeEnd.Reset();
    if (rc) return rc;
    const pid_t child = static_cast<pid_t>(pid);
    // Without limits the child is only waited for; with them it is looked at
    // every few milliseconds.
    const bool limited = limits.timeLimitMs != 0 || limits.memoryLimitBytes != 0;
    constexpr int kCheckMs = 5;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.timeLimitMs);
    DWORD limit = ERROR_SUCCESS;
    int status = 0;
    bool reaped = false;
    while (!reaped) {
        if (readEnd.Valid()) {
            pollfd p{readEnd.Get(), POLLIN, 0};
            if (::poll(&p, 1, limited ? kCheckMs : -1) > 0) {
                char buffer[8192];
                const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
                if (n > 0) {
                    Keep(output, buffer, n, maxOutput);
                } else if (n == 0 || errno != EINTR) {
                    readEnd.Reset();
                }
            }
        } else if (!limited) {
            return WaitProcess(pid, exitCode);
        } else {
            ::usleep(kCheckMs * 1000);
        }
        const pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child) {
            reaped = true;
            break;
        }
        if (r < 0 && errno != EINTR) return Win32FromErrno(errno);
        if (limits.timeLimitMs && std::chrono::steady_clock::now() >= deadline)
            limit = ERROR_TIMEOUT;
        else if (limits.memoryLimitBytes && ResidentBytes(child) > limits.memoryLimitBytes)
            limit = ERROR_NOT_ENOUGH_MEMORY;
        if (limit != ERROR_SUCCESS) {
            (void)::kill(child, SIGKILL);
            (void)WaitProcess(pid, exitCode);
            return limit;
        }
    }
    // What the child wrote before it ended is still in the pipe.
    while (readEnd.Valid()) {
        char buffer[8192];
        const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        Keep(output, buffer, n, maxOutput);
    }
    if (exitCode) *exitCode = ExitCodeOf(status);
    return ERROR_SUCCESS;
}

DWORD RunCapturingOutput(const ProcessStart& start, std::string* output, DWORD* exitCode, size_t maxOutput) {
    return RunCapturingOutputLimited(start, RunLimits{}, output, exitCode, maxOutput);
}

DWORD WaitProcess(DWORD pid, DWORD* exitCode) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(static_cast<pid_t>(pid), &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno == ECHILD ? ERROR_INVALID_PARAMETER : Win32FromErrno(errno);
    if (exitCode) *exitCode = ExitCodeOf(status);
    return ERROR_SUCCESS;
}

}  // namespace plat
