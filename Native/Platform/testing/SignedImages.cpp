/*
 * Makes the signed image fixtures once per process by running a shell script, and hands every
 * caller the same object. Get checks the needed tools with ToolInstalled, writes Payload to a file
 * as the script's input and starts the script through RunProgram, whose captured output becomes
 * part of the reason on failure. The outcome is kept in function statics, so later calls repeat
 * the first result instead of trying again.
 */
#include "SignedImages.h"

#include <spawn.h>
#include <unistd.h>

#include <mutex>

#include "TestSupport.h"

extern char** environ;

namespace nox_test {

// Gives -1 when the pipe or the process cannot be made, leaving *output untouched; otherwise the
// result of WaitChild.
int RunProgram(const std::vector<std::string>& argv, std::string* output) {
    std::vector<char*> args;
    // The spawn call wants non-const pointers but does not change the strings; argv owns them and
    // outlives the call.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a tool that asks for input gets end of file instead of
    // waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    // End of file can come only because this process has already closed its write end. Reading
    // everything before WaitChild keeps a child with much output from blocking on a full pipe.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (rc != 0) return -1;
    if (output) *output = text;
    return WaitChild(pid);
}

bool ToolInstalled(const std::string& name) {
    const char* path = ::getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    // For "/usr/bin:/bin" (13 characters) the pieces start at 0 and 9; the last one sets at to 14,
    // which ends the loop.
    while (at <= all.size()) {
        size_t end = all.find(':', at);
        if (end == std::string::npos) end = all.size();
        const std::string candidate = all.substr(at, end - at) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

std::string SignedImages::Payload() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AvailableUpdates><Product Name=\"Nox\"/></AvailableUpdates>\n";
}

std::vector<std::string> SignedImages::ImageNames() {
    return {"unsigned.dll",  "signed.dll", "case.dll",     "otherca.dll", "expired.dll", "twice.dll", "changed.dll",
            "truncated.dll", "sha1.dll",   "appended.dll", "subject.dll", "unit.dll",    "zqca.dll",  "rdn.dll"};
}

const SignedImages* SignedImages::Get(std::string* whyNot) {
    static std::once_flag once;
    static SignedImages images;
    static std::string reason;
    // Threads that arrive during the first call wait until it is done. A return inside the lambda
    // counts as done, so a failure is final for this process.
    std::call_once(once, [] {
        // Stops at the first tool that is missing, so the reason names just one.
        for (const char* tool : {"x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-ld", "osslsigncode", "openssl"}) {
            if (!ToolInstalled(tool)) {
                reason = std::string(tool) +
                         " is not installed (packages binutils-mingw-w64-x86-64, osslsigncode, "
                         "openssl): the signed image fixtures cannot be made";
                return;
            }
        }
        images.folder_ = MakeTempFolder("signed");
        const std::string xml = images.folder_ + "/source.xml";
        WriteHostFile(xml, Payload());
        std::string log;
        const int rc =
            RunProgram({"bash", std::string(NOX_SOURCE_DIR) + "/Native/Platform/testing/make_signed_images.sh",
                        images.folder_ + "/out", kFixtureSigner, xml},
                       &log);
        if (rc != 0) {
            reason = "making the signed image fixtures failed: " + log;
            return;
        }
        // From here on the folder is the script's output folder, not the temporary folder that
        // also holds source.xml.
        images.folder_ += "/out";
    });
    // An empty reason is the mark of success; each failure path above fills it.
    if (!reason.empty()) {
        if (whyNot) *whyNot = reason;
        return nullptr;
    }
    return &images;
}

}  // namespace nox_test
