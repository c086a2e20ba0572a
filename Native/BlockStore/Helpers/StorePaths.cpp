#include "Helpers/StorePaths.h"

#include "Errors.h"
#include "Module.h"
#include "ModuleLog.h"

namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

size_t LastSep(const std::wstring& path, size_t end) {
    if (end == 0) return std::wstring::npos;
    return path.find_last_of(L"\\/", end - 1);
}

}  // namespace

DWORD GetInstallRoot(std::wstring& folder) {
    folder.clear();
    std::wstring root;
    if (ReadInstallPath(root) != ERROR_SUCCESS || root.empty()) {
        // Two folders above the running program: <root>\Bin\program.
        const std::wstring exe = plat::GetExecutablePath();
        const size_t bin = LastSep(exe, exe.size());
        const size_t top = bin == std::wstring::npos ? std::wstring::npos : LastSep(exe, bin);
        if (top == std::wstring::npos) return ERROR_PATH_NOT_FOUND;
        root = exe.substr(0, top);
    }
    if (!IsSep(root.back())) root += L'\\';
    folder = root;
    return ERROR_SUCCESS;
}

std::wstring GetFolderOfPath(const std::wstring& path) {
    const size_t sep = LastSep(path, path.size());
    return sep == std::wstring::npos ? std::wstring() : path.substr(0, sep + 1);
}

std::wstring GetFileNameOfPath(const std::wstring& path) {
    const size_t sep = LastSep(path, path.size());
    return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

std::wstring GetUpperFolder(const std::wstring& path) {
    size_t end = path.size();
    while (end > 0 && IsSep(path[end - 1])) --end;
    const size_t one = LastSep(path, end);
    if (one == std::wstring::npos) return std::wstring();
    const size_t two = LastSep(path, one);
    if (two == std::wstring::npos) return std::wstring();
    return path.substr(0, two + 1);
}

std::wstring WithBackslash(std::wstring folder) {
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    return folder;
}

std::wstring WithoutSeparator(std::wstring folder) {
    while (folder.size() > 1 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    return folder;
}
