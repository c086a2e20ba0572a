#include "ProcessSnapshot.h"

#include <dirent.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fstream>

#include "Errors.h"
#include "Files.h"
#include "KernelObjects.h"
#include "Text.h"
#include "UniqueFd.h"

#pragma GCC visibility pop

namespace plat {

namespace {

// The program file's host path from /proc/<pid>/exe; false when it cannot be
// read (another user's process, a kernel thread).
bool ReadExeLink(DWORD pid, std::string* path) {
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    path->assign(buf, static_cast<size_t>(n));
    // A program file replaced while it runs reads "<path> (deleted)".
    static const std::string deleted = " (deleted)";
    if (path->size() > deleted.size() && path->compare(path->size() - deleted.size(), deleted.size(), deleted) == 0)
        path->resize(path->size() - deleted.size());
    return true;
}

// The kernel's command name (at most 15 bytes of the program's name).
std::string ReadComm(DWORD pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

DWORD SnapshotProcesses(std::vector<ProcessSnapshotEntry>* entries) {
    entries->clear();
    DIR* d = ::opendir("/proc");
    if (!d) return Win32FromErrno(errno);
    std::vector<DWORD> pids;
    while (struct dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid == 0 || pid > 0x7FFFFFFFul) continue;
        pids.push_back(static_cast<DWORD>(pid));
    }
    ::closedir(d);
    std::sort(pids.begin(), pids.end());
    for (DWORD pid : pids) {
        ProcessSnapshotEntry entry;
        entry.pid = pid;
        // Held first, read after: while the process held still runs, no other
        // process can carry its id, so what was read is its own.
        if (ProcessWatch::Open(pid, &entry.watch) != 0) continue;
        std::string exe;
        if (ReadExeLink(pid, &exe)) {
            entry.imagePath = FromUtf8(exe);
            const size_t slash = exe.rfind('/');
            entry.exeFile = FromUtf8(slash == std::string::npos ? exe : exe.substr(slash + 1));
        } else {
            entry.exeFile = FromUtf8(ReadComm(pid));
        }
        if (entry.exeFile.empty() || entry.watch->Wait(0) != WAIT_TIMEOUT) continue;
        entries->push_back(std::move(entry));
    }
    return 0;
}

bool HasDebugPrivilege() {
    if (::geteuid() == 0) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_SYS_PTRACE / 32].effective & (1u << (CAP_SYS_PTRACE % 32))) != 0;
}

}  // namespace plat

DWORD GetLogicalDriveStringsW(DWORD length, wchar_t* buffer) {
    std::wstring list;
    for (wchar_t letter : plat::PathMap::ListDrives()) {
        list.push_back(letter);
        list.append(L":\\");
        list.push_back(L'\0');
    }
    const DWORD needed = static_cast<DWORD>(list.size()) + 1;
    if (!buffer || length < needed) return needed;
    std::copy(list.begin(), list.end(), buffer);
    buffer[list.size()] = L'\0';
    return static_cast<DWORD>(list.size());
}

DWORD QueryDosDeviceW(const wchar_t* deviceName, wchar_t* targetPath, DWORD max) {
    const std::wstring name = deviceName ? deviceName : L"";
    if (name.size() != 2 || name[1] != L':' || !std::iswalpha(name[0])) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    const std::wstring folder = plat::FromUtf8(plat::PathMap::GetDrive(name[0]));
    const DWORD needed = static_cast<DWORD>(folder.size()) + 2;
    if (!targetPath || max < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(folder.begin(), folder.end(), targetPath);
    targetPath[folder.size()] = L'\0';
    targetPath[folder.size() + 1] = L'\0';
    return needed;
}
