// A service's start type (ChangeServiceConfigW's start type alone): the
// "Start" value of its entry HKLM\SYSTEM\CurrentControlSet\Services\<name>,
// the entry the service manager's host backend keeps (ServiceControl.h).
#pragma once

#include <string>

#include "WinTypes.h"

constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

namespace plat {

// 0, ERROR_SERVICE_DOES_NOT_EXIST for an unknown service, or the registry's error.
DWORD SetServiceStartType(const std::wstring& name, DWORD startType);
// The start type (QueryServiceConfigW's): 0, ERROR_SERVICE_DOES_NOT_EXIST for
// a service without an entry, or the registry's error. An entry without a
// "Start" value is started on demand.
DWORD GetServiceStartType(const std::wstring& name, DWORD* startType);
// The same in the registry of another host's data root (RemoteHosts.h); an
// empty root is this machine.
DWORD GetServiceStartType(const std::wstring& name, DWORD* startType, const std::string& hostRoot);

}  // namespace plat
