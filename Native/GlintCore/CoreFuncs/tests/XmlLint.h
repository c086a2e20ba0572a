// Runs the real xmllint on a file, for tests that check what they write.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace cf_test {

constexpr int kXmllintMissing = -2;

// `xmllint --noout <hostPath>`: its exit code, or kXmllintMissing when the
// tool is not installed (libxml2-utils).
inline int RunXmllint(const std::string& hostPath) {
    const char* tool = nullptr;
    for (const char* c : {"/usr/bin/xmllint", "/bin/xmllint", "/usr/local/bin/xmllint"})
        if (::access(c, X_OK) == 0) {
            tool = c;
            break;
        }
    if (!tool) return kXmllintMissing;
    char* const argv[] = {const_cast<char*>("xmllint"), const_cast<char*>("--noout"),
                          const_cast<char*>(hostPath.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, tool, nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace cf_test
