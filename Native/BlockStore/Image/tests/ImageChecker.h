// Runs the independent image checker (check_image.py beside this header) on a
// native image, so that every test that writes an image can prove the files
// are sound by a reader that shares no code with the engine:
//
//   EXPECT_TRUE(nox_image_test::ImagePassesChecker(L"/tmp/x\\disk0000000001.Nox"));
//   nox_image_test::CheckerOptions o;
//   o.chain = true;  o.passPhrase = L"secret";  o.sha256 = true;
//   auto r = nox_image_test::RunImageChecker(path, o);   // r.exitCode, r.output, r.sha256
//
// Paths are the engine's (mapped through plat::MapPath) unless given as host
// std::string paths. The pass phrase reaches the checker through its
// environment, never its command line.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "Files.h"
#include "TestSupport.h"
#include "Text.h"

extern char** environ;

namespace nox_image_test {

struct CheckerOptions {
    std::wstring index;                 // walk this index file (an open or never-closed image)
    bool noIndex = false;               // ignore the index file beside the image
    std::wstring holes;                 // hole file other than "<image>.holes"
    bool chain = false;                 // follow and check the parents
    std::vector<std::wstring> parents;  // the ancestors, nearest first (implies chain)
    std::wstring passPhrase;            // for an encrypted chain
    bool noDecrypt = false;             // check encrypted records structurally only
    bool sha256 = false;                // report the virtual disk's SHA-256
    std::wstring dump;                  // write the virtual disk there
};

struct CheckerResult {
    int exitCode = -1;   // 0 sound, 1 faults found, 2 checker could not run, -1 not started
    std::string output;  // the checker's report
    std::string sha256;  // with CheckerOptions::sha256 and a sound chain
};

inline std::string CheckerScript() {
#ifdef NOX_SOURCE_DIR
    return std::string(NOX_SOURCE_DIR) + "/Native/BlockStore/Image/tests/check_image.py";
#else
    std::string here = __FILE__;
    // A relative name (the compiler cache shortens them) is relative to the
    // build folder, the parent of the programs' folder.
    if (!here.empty() && here[0] != '/') here = nox_test::ProgramFolder() + "/../" + here;
    return here.substr(0, here.find_last_of('/') + 1) + "check_image.py";
#endif
}

inline std::string HostOf(const std::wstring& enginePath) {
    std::string host;
    if (plat::MapPath(enginePath, &host) != 0) return plat::ToUtf8(enginePath);
    return host;
}

// Runs a program (argv[0] an absolute path) with the test's environment plus
// extraEnv; gives its exit code (128 + signal when killed, -1 when it did not
// start) and its standard output and error together.
inline int RunAndCapture(std::vector<std::string> args, const std::vector<std::string>& extraEnv, std::string* output) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const auto& x : extraEnv) replaced |= entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        *output = "cannot start " + args[0];
        return -1;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof(buf));
        if (n > 0) {
            output->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline CheckerResult RunImageCheckerHost(const std::string& hostImage, const CheckerOptions& o = {}) {
    CheckerResult result;
    std::vector<std::string> args = {"/usr/bin/python3", CheckerScript(), hostImage};
    if (!o.index.empty()) args.insert(args.end(), {"--index", HostOf(o.index)});
    if (o.noIndex) args.push_back("--no-index");
    if (!o.holes.empty()) args.insert(args.end(), {"--holes", HostOf(o.holes)});
    if (o.chain) args.push_back("--chain");
    for (const auto& p : o.parents) args.insert(args.end(), {"--parent", HostOf(p)});
    if (o.noDecrypt) args.push_back("--no-decrypt");
    if (o.sha256) args.push_back("--sha256");
    if (!o.dump.empty()) args.insert(args.end(), {"--dump", HostOf(o.dump)});
    std::vector<std::string> env;
    if (!o.passPhrase.empty()) {
        args.insert(args.end(), {"--passphrase-env", "NOX_CHECK_PASSPHRASE"});
        env.push_back("NOX_CHECK_PASSPHRASE=" + plat::ToUtf8(o.passPhrase));
    }
    result.exitCode = RunAndCapture(std::move(args), env, &result.output);
    const auto at = result.output.find("sha256 ");
    if (at != std::string::npos) result.sha256 = result.output.substr(at + 7, 64);
    return result;
}

inline CheckerResult RunImageChecker(const std::wstring& image, const CheckerOptions& o = {}) {
    return RunImageCheckerHost(HostOf(image), o);
}

// Success when the checker finds the image (and, with o.chain, its chain) sound.
inline testing::AssertionResult ImagePassesChecker(const std::wstring& image, const CheckerOptions& o = {}) {
    const CheckerResult r = RunImageChecker(image, o);
    if (r.exitCode == 0) return testing::AssertionSuccess() << r.output;
    return testing::AssertionFailure() << "image checker exit " << r.exitCode << " on " << HostOf(image) << ":\n"
                                       << r.output;
}

}  // namespace nox_image_test
