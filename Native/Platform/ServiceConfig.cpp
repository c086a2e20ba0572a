#include "ServiceConfig.h"

#include "Errors.h"
#include "Registry.h"

#pragma GCC visibility pop

namespace plat {

DWORD SetServiceStartType(const std::wstring& name, DWORD startType) {
    if (name.empty() || name.find_first_of(L"\\/") != std::wstring::npos) return ERROR_INVALID_NAME;
    RegKey key;
    const LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\" + name, KEY_ALL_ACCESS);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (rc) return static_cast<DWORD>(rc);
    return static_cast<DWORD>(RegSetDword(key.get(), L"Start", startType));
}

}  // namespace plat
