/*
 * Reads the product's install folder from the registry; the reader reports failure, while the
 * wrapper turns failure into an empty string and strips trailing separators.
 */
#include "Log/InstallPath.h"

#include "Registry.h"

namespace archive {

bool ReadArchiveInstallPath(std::wstring* folder) {
    folder->clear();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    std::wstring value;
    LSTATUS rc = plat::RegGetString(key, L"Path", &value);
    RegCloseKey(key);
    // The key is already closed on both outcomes; 259 characters pass, 260 fail.
    if (rc != ERROR_SUCCESS || value.size() > 259) return false;
    *folder = value;
    return true;
}

std::wstring ArchiveInstallFolder() {
    std::wstring folder;
    if (!ReadArchiveInstallPath(&folder)) return {};
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    return folder;
}

}  // namespace archive
