#include "Utility/InstallerPaths.h"

#include <mutex>

#include "Module.h"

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

std::wstring CutAtLastSeparator(const std::wstring& path) {
    const size_t pos = path.find_last_of(L"\\/");
    return pos == std::wstring::npos ? std::wstring() : path.substr(0, pos);
}

void SetInstallerExecutablePathForTests(const std::wstring& path) {
    std::lock_guard<std::mutex> g(g_lock);
    g_testPath = path;
}
