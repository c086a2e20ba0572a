#include "Utility/InstallerPaths.h"

#include <algorithm>
#include <mutex>

#include "Files.h"
#include "Module.h"
#include "Text.h"

namespace {
std::mutex g_lock;
std::wstring g_testPath;
}  // namespace

std::wstring GetInstallerExecutablePath() {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_testPath.empty()) return g_testPath;
    }
    return plat::GetExecutablePath();
}

std::wstring WindowsFormOf(const std::wstring& hostPath) {
    if (hostPath.empty() || hostPath[0] != L'/') return hostPath;
    for (const wchar_t letter : plat::PathMap::ListDrives()) {
        if (!plat::PathMap::HasDrive(letter) && letter != L'C') continue;
        const std::wstring folder = plat::FromUtf8(plat::PathMap::GetDrive(letter));
        if (folder.empty() || hostPath.size() <= folder.size() || hostPath.compare(0, folder.size(), folder) != 0 ||
            hostPath[folder.size()] != L'/')
            continue;
        std::wstring rest = hostPath.substr(folder.size());
        std::replace(rest.begin(), rest.end(), L'/', L'\\');
        return std::wstring(1, letter) + L":" + rest;
    }
    return hostPath;
}

std::wstring CutAtLastSeparator(const std::wstring& path) {
    const size_t pos = path.find_last_of(L"\\/");
    return pos == std::wstring::npos ? std::wstring() : path.substr(0, pos);
}

void SetInstallerExecutablePathForTests(const std::wstring& path) {
    std::lock_guard<std::mutex> g(g_lock);
    g_testPath = path;
}
