#include "ProductService.h"

#include <algorithm>
#include <vector>

#include "CommandLine.h"
#include "Errors.h"
#include "Handle.h"
#include "Power.h"
#include "ProcessSnapshot.h"
#include "ProcessStart.h"
#include "Text.h"
#include "Token.h"
#include "UpdateToolsBase.h"

namespace updt {
namespace {

constexpr DWORD kStopLimitMs = 30000;
constexpr DWORD kServiceEnumerateDependents = 0x0008;
constexpr DWORD kStartPollMs = 2000;
// A start whose check point stands still this long past its wait hint (or,
// without a hint, this long at all) is taken as hung.
constexpr DWORD kMinStallMs = 10000;

struct ServiceHandle {
    SC_HANDLE h = nullptr;
    ~ServiceHandle() {
        if (h) CloseServiceHandle(h);
    }
};

DWORD LastErrorOr(DWORD fallback) {
    const DWORD e = GetLastError();
    return e ? e : fallback;
}

}  // namespace

DWORD RunHiddenProcess(const std::wstring& commandLine, const std::wstring& workFolder,
                       std::unique_ptr<plat::ProcessWatch>* process) {
    process->reset();
    if (commandLine.size() > kMaxCommandLine) {
        WriteLog(kLogError, L"The command line is longer than %d characters; it is not started.",
                 static_cast<int>(kMaxCommandLine));
        return ERROR_INVALID_PARAMETER;
    }
    DWORD pid = 0;
    const DWORD rc = plat::StartCommandLine(commandLine, workFolder, &pid);
    if (rc != 0) return rc;
    return plat::ProcessWatch::Open(pid, process);
}

DWORD FindProcessByName(const std::wstring& imageName, std::unique_ptr<plat::ProcessWatch>* process) {
    process->reset();
    std::vector<plat::ProcessSnapshotEntry> entries;
    if (plat::SnapshotProcesses(&entries) != 0) return 1;
    for (plat::ProcessSnapshotEntry& e : entries) {
        if (!plat::EqualsNoCase(e.exeFile, imageName)) continue;
        if (!e.watch) return 2;
        *process = std::move(e.watch);
        return 0;
    }
    return 2;
}

DWORD KillProcessByName(const std::wstring& imageName) {
    std::vector<plat::ProcessSnapshotEntry> entries;
    if (plat::SnapshotProcesses(&entries) != 0) return 1;
    for (plat::ProcessSnapshotEntry& e : entries) {
        if (!plat::EqualsNoCase(e.exeFile, imageName) || !e.watch) continue;
        // As a forced kill does: each one ended, and waited for.
        if (e.watch->Terminate() == 0) (void)e.watch->Wait(INFINITE);
    }
    return 0;
}

DWORD StopProductService(const std::wstring& serviceName) {
    plat::IWaitClock& clock = plat::WaitClock();
    const DWORD started = clock.Ticks();
    SetLastError(0);
    ServiceHandle manager;
    manager.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager.h) {
        WriteLog(kLogError, L"OpenSCManager failed (%d)\n", static_cast<int>(GetLastError()));
        return 1;
    }
    ServiceHandle service;
    service.h =
        OpenServiceW(manager.h, serviceName.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | kServiceEnumerateDependents);
    if (!service.h) {
        const DWORD e = GetLastError();
        WriteLog(kLogError, L"OpenService failed (%d)\n", static_cast<int>(e));
        return e;
    }
    SERVICE_STATUS status{};
    auto query = [&]() -> bool {
        if (QueryServiceStatus(service.h, &status)) return true;
        WriteLog(kLogError, L"QueryServiceStatusEx failed (%d)\n", static_cast<int>(GetLastError()));
        return false;
    };
    if (!query()) return GetLastError();
    if (status.dwCurrentState == SERVICE_STOPPED) {
        WriteLog(kLogError, L"Service is already stopped.\n");
        return 0;
    }
    while (status.dwCurrentState == SERVICE_STOP_PENDING) {
        WriteLog(kLogError, L"Service stop pending...\n");
        clock.Sleep(status.dwWaitHint);
        if (!query()) return GetLastError();
        if (status.dwCurrentState == SERVICE_STOPPED) {
            WriteLog(kLogError, L"Service stopped successfully.\n");
            return 0;
        }
        if (clock.Ticks() - started > kStopLimitMs) {
            // A service that did not stop is reported, never taken as stopped.
            WriteLog(kLogError, L"Service stop timed out.\n");
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        }
    }
    if (!ControlService(service.h, SERVICE_CONTROL_STOP, &status)) {
        const DWORD e = GetLastError();
        WriteLog(kLogError, L"ControlService failed (%d)\n", static_cast<int>(e));
        return e;
    }
    while (status.dwCurrentState != SERVICE_STOPPED) {
        clock.Sleep(status.dwWaitHint);
        if (!query()) return GetLastError();
        if (status.dwCurrentState == SERVICE_STOPPED) break;
        if (clock.Ticks() - started > kStopLimitMs) {
            WriteLog(kLogError, L"Wait timed out\n");
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        }
    }
    return 0;
}

DWORD StartProductService(SC_HANDLE managerHandle, const std::wstring& serviceName) {
    ServiceHandle manager;
    manager.h = managerHandle;
    SetLastError(0);
    ServiceHandle service;
    service.h = OpenServiceW(manager.h, serviceName.c_str(), SERVICE_ALL_ACCESS);
    if (!service.h) return LastErrorOr(ERROR_INVALID_HANDLE);
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service.h, &status)) return LastErrorOr(ERROR_INVALID_HANDLE);
    if (status.dwCurrentState != SERVICE_STOPPED) return 2;
    if (!StartServiceW(service.h, 0, nullptr)) return LastErrorOr(ERROR_INVALID_HANDLE);
    plat::IWaitClock& clock = plat::WaitClock();
    if (!QueryServiceStatus(service.h, &status)) return LastErrorOr(ERROR_INVALID_HANDLE);
    DWORD checkPoint = status.dwCheckPoint;
    DWORD grewAt = clock.Ticks();
    while (status.dwCurrentState == SERVICE_START_PENDING) {
        clock.Sleep(kStartPollMs);
        if (!QueryServiceStatus(service.h, &status)) return LastErrorOr(ERROR_INVALID_HANDLE);
        if (status.dwCurrentState != SERVICE_START_PENDING) break;
        if (status.dwCheckPoint > checkPoint) {
            checkPoint = status.dwCheckPoint;
            grewAt = clock.Ticks();
        } else if (clock.Ticks() - grewAt > std::max(status.dwWaitHint, kMinStallMs)) {
            WriteLog(kLogWait, L"The service %s stopped making progress while starting.", serviceName.c_str());
            return 1;
        }
    }
    return status.dwCurrentState == SERVICE_RUNNING ? 0 : 1;
}

DWORD EnableShutdownPrivilege() {
    if (DWORD rc = plat::RevertThreadToSelf()) return rc;
    LUID luid{};
    if (DWORD rc = plat::LookupPrivilegeValue(SE_SHUTDOWN_NAME, &luid)) return rc;
    HANDLE token = nullptr;
    if (DWORD rc = plat::OpenProcessToken(&token)) return rc;
    const DWORD rc = plat::AdjustTokenPrivilege(token, SE_SHUTDOWN_NAME, true);
    CloseHandle(token);
    return rc;
}

}  // namespace updt
