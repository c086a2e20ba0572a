// A stand-in program for the installer's tests, copied under the names the
// tests need (the update utility, the UpdateCmd command). Each start appends
// its arguments as one line to "<own path>.started"; with NOX_TOOL_MUTEX set it
// then tries the named mutex at once and appends "owned" or "busy"; the
// argument --wait keeps it running for a minute, and --deaf makes it ignore
// SIGTERM (a service that never stops when asked).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "KernelObjects.h"
#include "Text.h"

namespace {

void Append(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
    std::string line;
    bool wait = false;
    for (int i = 1; i < argc; ++i) {
        line += (i > 1 ? " " : "") + std::string(argv[i]);
        if (std::string(argv[i]) == "--wait") wait = true;
        if (std::string(argv[i]) == "--deaf") (void)::signal(SIGTERM, SIG_IGN);
    }
    Append(path + ".started", line);
    if (const char* name = ::getenv("NOX_TOOL_MUTEX")) {
        std::unique_ptr<plat::NamedMutex> mutex;
        const DWORD got =
            plat::NamedMutex::Create(plat::FromUtf8(name), false, &mutex) == 0 ? mutex->Wait(0) : WAIT_FAILED;
        const bool owned = got == WAIT_OBJECT_0 || got == WAIT_ABANDONED;
        Append(path + ".started", owned ? "owned" : "busy");
        if (owned) mutex->Release();
    }
    if (wait) ::sleep(60);
    return 0;
}
