// Shell command lines a test runs with the real tools of the host: the exit
// status with the output, or the standard output alone. The command lines
// are the test's own (fixed tools, paths of its temporary folders).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace nox_test {

// Everything a started command writes until it ends.
inline std::string ReadCommandPipe(FILE* p) {
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    return out;
}

// Runs a command line with its standard error joined to its output: the exit
// status, -1 when it could not be started or did not exit; the output in
// *output when asked for.
inline int RunCommand(const std::string& command, std::string* output = nullptr) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string out = ReadCommandPipe(p);
    const int status = ::pclose(p);
    if (output) *output = std::move(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The standard output of a command line (its standard error as the command
// leaves it); empty when it could not be started.
inline std::string CommandOutput(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return {};
    std::string out = ReadCommandPipe(p);
    ::pclose(p);
    return out;
}

}  // namespace nox_test
