// Processes and services around a patch run: a program started without a
// window, processes found and ended by program name, the web-server service
// and the update manager stopped and started, the shutdown privilege.
#pragma once

#include <memory>
#include <string>

#include "ProcessWatch.h"
#include "ServiceControl.h"
#include "WinTypes.h"

namespace updt {

// The longest command line a tool starts; a longer one is refused, never cut.
inline constexpr size_t kMaxCommandLine = 511;

// Starts the command line (Windows word splitting, no shell) in workFolder
// (empty: the caller's). 0 and the process held; ERROR_INVALID_PARAMETER
// for a command line over kMaxCommandLine; else the start's error.
DWORD RunHiddenProcess(const std::wstring& commandLine, const std::wstring& workFolder,
                       std::unique_ptr<plat::ProcessWatch>* process);

// 0 and the first process whose program name equals imageName without case;
// 2 when none runs (or it cannot be held); 1 when the process list cannot be read.
DWORD FindProcessByName(const std::wstring& imageName, std::unique_ptr<plat::ProcessWatch>* process);

// Ends every process of that program name; 0 also when none ran, 1 when the
// process list cannot be read.
DWORD KillProcessByName(const std::wstring& imageName);

// 0 once the service is stopped; 1 when the service manager cannot be
// opened; ERROR_SERVICE_REQUEST_TIMEOUT (1053) when it did not stop within
// 30 s; else the failing call's error.
DWORD StopProductService(const std::wstring& serviceName);

// Starts a stopped service and follows it while it is start pending. 0 when
// it runs; 1 when it left the pending state in another one or its check
// point stopped growing for longer than its wait hint; 2 when it was not
// stopped; else the failing call's error. Closes manager in every case.
DWORD StartProductService(SC_HANDLE manager, const std::wstring& serviceName);

// 0, or the error of the step that failed.
DWORD EnableShutdownPrivilege();

}  // namespace updt
