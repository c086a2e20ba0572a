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

DWORD GetServiceStartType(const std::wstring& name, DWORD* startType) {
    return GetServiceStartType(name, startType, std::string());
}

DWORD GetServiceStartType(const std::wstring& name, DWORD* startType, const std::string& hostRoot) {
    if (name.empty() || name.find_first_of(L"\\/") != std::wstring::npos) return ERROR_INVALID_NAME;
    RegKey machine;
    if (!hostRoot.empty()) {
        if (const LSTATUS rc = OpenHostRootRegistry(hostRoot, machine.put())) return static_cast<DWORD>(rc);
    }
    RegKey key;
    const LSTATUS rc = key.Open(hostRoot.empty() ? HKEY_LOCAL_MACHINE : machine.get(),
                                L"SYSTEM\\CurrentControlSet\\Services\\" + name, KEY_READ);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (rc) return static_cast<DWORD>(rc);
    DWORD value = SERVICE_DEMAND_START;
    const LSTATUS read = RegGetDword(key.get(), L"Start", &value);
    if (read && read != ERROR_FILE_NOT_FOUND) return static_cast<DWORD>(read);
    *startType = read ? SERVICE_DEMAND_START : value;
    return 0;
}

}  // namespace plat
