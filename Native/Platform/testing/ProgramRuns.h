// One run of a program of the build (or a copy of it placed in an
// installation a test made), with its standard input fed and its standard
// output caught. The copy finds the build's libraries where the originals do:
// LD_LIBRARY_PATH is the test program's folder.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace nox_test {

struct ProgramRun {
    int exitCode = -1;  // 128 + signal number when it was killed
    std::string out;
};

// This process's environment with LD_LIBRARY_PATH set to the build's folder.
inline std::vector<std::string> BuildLibraryEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env.emplace_back(*e);
    env.push_back("LD_LIBRARY_PATH=" + ProgramFolder());
    return env;
}

inline std::vector<char*> ArgvOf(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Starts args[0] with args; its standard output goes to outFd (-1: this
// process's) and its standard input comes from inFd (-1: this process's).
inline pid_t StartProgram(std::vector<std::string> args, int outFd = -1, int inFd = -1) {
    std::vector<std::string> env = BuildLibraryEnvironment();
    auto argv = ArgvOf(args);
    auto envp = ArgvOf(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (inFd >= 0) posix_spawn_file_actions_adddup2(&fa, inFd, 0);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Runs args[0] to its end. input is written to its standard input, which is
// then closed (keepInputOpen: only once the program has ended, so that a
// program waiting for input would hang).
inline ProgramRun RunProgram(std::vector<std::string> args, const std::string& input = "", bool keepInputOpen = false) {
    ProgramRun r;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return r;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return r;
    }
    const pid_t pid = StartProgram(std::move(args), out[1], in[0]);
    ::close(in[0]);
    ::close(out[1]);
    if (pid > 0 && !input.empty()) (void)!::write(in[1], input.data(), input.size());
    if (!keepInputOpen) ::close(in[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    if (keepInputOpen) ::close(in[1]);
    if (pid <= 0) return r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace nox_test
