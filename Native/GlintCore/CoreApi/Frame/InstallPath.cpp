#include "Frame/InstallPath.h"

#include <vector>

#include "CoreFuncsHostServices.h"
#include "Errors.h"
#include "Files.h"

namespace coreapi {

DWORD ReadInstallFolder(std::wstring* folder, DWORD capacity) {
    std::vector<wchar_t> buffer(capacity, L'\0');
    const DWORD rc = QxGetInstallPath(buffer.data(), capacity);
    if (rc) return rc;
    std::wstring path(buffer.data());
    if (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    if (path.empty()) return ERROR_NOT_FOUND;
    *folder = path;
    return 0;
}

DWORD OpenDebugFolder(std::wstring* folder) {
    std::wstring install;
    if (const DWORD rc = ReadInstallFolder(&install)) return rc;
    *folder = install + L"\\QxTemp";
    const DWORD rc = plat::Fs().CreateDirectory(*folder, 0700);
    if (rc && rc != ERROR_ALREADY_EXISTS) return rc;
    return plat::Fs().SetPermissions(*folder, 0700);
}

}  // namespace coreapi
