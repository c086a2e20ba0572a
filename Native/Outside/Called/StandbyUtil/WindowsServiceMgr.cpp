#include "WindowsServiceMgr.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "Errors.h"
#include "Files.h"
#include "Registry.h"

namespace StandbyUtil {
namespace {

constexpr const wchar_t* kServices = L"SYSTEM\\CurrentControlSet\\Services\\";

// The program of an image path: its quoted text, or its first word.
std::wstring ProgramOf(const std::wstring& imagePath) {
    if (!imagePath.empty() && imagePath.front() == L'"') {
        const size_t end = imagePath.find(L'"', 1);
        return imagePath.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
    }
    return imagePath.substr(0, imagePath.find(L' '));
}

// Whether some process of this host runs the program at host path program.
bool ProgramRuns(const std::string& program) {
    char wanted[PATH_MAX];
    if (!::realpath(program.c_str(), wanted)) return false;
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char exe[PATH_MAX];
        const std::string link = std::string("/proc/") + e->d_name + "/exe";
        const ssize_t n = ::readlink(link.c_str(), exe, sizeof(exe) - 1);
        if (n <= 0) continue;
        exe[n] = 0;
        if (std::string(exe) == wanted) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace

int WindowsServiceMgr::IfServiceExists(const wchar_t* keyPath) {
    if (!keyPath) return 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    RegCloseKey(key);
    return 1;
}

DWORD WindowsServiceMgr::QueryServiceState(const wchar_t* name, DWORD* state) {
    if (!name || !state || !*name) return ERROR_INVALID_PARAMETER;
    *state = kServiceStopped;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kServices) + name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ERROR_SERVICE_DOES_NOT_EXIST;
    std::wstring imagePath;
    const LSTATUS rc = plat::RegGetString(key, L"ImagePath", &imagePath);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return ERROR_SUCCESS;  // an entry without a program never runs
    std::string host;
    if (plat::MapPath(ProgramOf(imagePath), &host) == ERROR_SUCCESS && ProgramRuns(host)) *state = kServiceRunning;
    return ERROR_SUCCESS;
}

}  // namespace StandbyUtil
