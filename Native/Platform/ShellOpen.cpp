#include "ShellOpen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cwctype>
#include <string>
#include <thread>

#include "DataRoot.h"
#include "Files.h"
#include "ProcessStart.h"
#include "Text.h"
#include "UniqueFd.h"

#pragma GCC visibility pop

namespace plat {
namespace {

constexpr uintptr_t kFileNotFound = 2;    // SE_ERR_FNF
constexpr uintptr_t kNoAssociation = 31;  // SE_ERR_NOASSOC
constexpr uintptr_t kStarted = 42;
constexpr const char* kOpener = "/usr/bin/xdg-open";

// Appends line to the data root's recorder file when there is one.
bool Recorded(const std::string& line) {
    const std::string path = DataRoot() + "/" + kShellRecorderFile;
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    const std::string text = line + "\n";
    (void)!::write(fd.Get(), text.data(), text.size());
    return true;
}

// "C:\..." or "\\server\share\...": a path of the system's own.
bool IsWindowsPath(const std::wstring& target) {
    if (target.size() >= 3 && std::iswalpha(target[0]) && target[1] == L':' && target[2] == L'\\') return true;
    return target.size() >= 2 && target[0] == L'\\' && target[1] == L'\\';
}

}  // namespace

uintptr_t ShellOpen(const std::wstring& target) {
    if (target.empty()) return kFileNotFound;
    // One line per request: a line break inside the target cannot forge another.
    std::wstring line = target;
    for (wchar_t& c : line)
        if (c == L'\n' || c == L'\r') c = L' ';
    if (Recorded("open " + ToUtf8(line))) return kStarted;
    std::wstring argument = target;
    if (IsWindowsPath(target)) {
        std::string host;
        if (MapPath(target, &host) != 0) return kFileNotFound;
        argument = FromUtf8(host);
    }
    if (::access(kOpener, X_OK) != 0) return kFileNotFound;
    ProcessStart start;
    start.program = FromUtf8(kOpener);
    // The opener takes no "--": a target it would read as an option is refused.
    if (argument[0] == L'-') return kFileNotFound;
    start.args = {argument};
    DWORD pid = 0;
    if (StartProcess(start, &pid) != 0) return kNoAssociation;
    // The opener hands over to the program and ends; it is reaped aside.
    std::thread([pid] {
        DWORD exitCode = 0;
        (void)WaitProcess(pid, &exitCode);
    }).detach();
    return kStarted;
}

BOOL MessageBeep(UINT /*type*/) {
    if (Recorded("beep")) return TRUE;
    (void)!::write(2, "\a", 1);
    return TRUE;
}

}  // namespace plat
