#include "Frame/InstallPath.h"

#include <vector>

#include "CoreFuncsHostServices.h"
#include "Errors.h"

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

}  // namespace coreapi
