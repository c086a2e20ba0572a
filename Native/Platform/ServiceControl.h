// The service manager (OpenSCManagerW ... QueryServiceStatus, CloseServiceHandle).
//
// Every call goes through one IServiceBackend. The host's keeps a service as
// its entry HKLM\SYSTEM\CurrentControlSet\Services\<name> of the registry
// store (ImagePath: the program and its arguments, split by the Windows
// command-line rules): starting it starts that program as a process of its
// own session by argument vector, never through a shell; the service runs
// while that process runs; a stop sends it SIGTERM and the service is stop
// pending until the process has ended. Its state (the process and whether a
// stop was asked) is kept under the data root, so every process of the
// machine sees the same service.
//
// The host's backend acts as the process whoever the calling thread
// impersonates: the service manager and its services are the machine's.
//
// The waits that follow a service's progress sleep on the wait clock, which
// tests replace with one of their own (testing/ScriptedServices.h), so that no
// test waits for real.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Errors.h"
#include "WinTypes.h"

struct ServiceHandleObject;
using SC_HANDLE = ServiceHandleObject*;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;

constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;

struct SERVICE_STATUS {
    DWORD dwServiceType = 0;
    DWORD dwCurrentState = 0;
    DWORD dwControlsAccepted = 0;
    DWORD dwWin32ExitCode = 0;
    DWORD dwServiceSpecificExitCode = 0;
    DWORD dwCheckPoint = 0;
    DWORD dwWaitHint = 0;
};

// Each sets the thread's last error on failure. A machine name other than
// null, empty or this machine's names a host of the host table
// (RemoteHosts.h): its service manager, kept as this machine's is, over that
// host's data root (never the backend a test installed); 53 or 5 when the
// calling session may not reach the host.
SC_HANDLE OpenSCManagerW(const wchar_t* machineName, const wchar_t* databaseName, DWORD desiredAccess);
// ERROR_SERVICE_DOES_NOT_EXIST for an unknown name, ERROR_INVALID_NAME for an
// empty one.
SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* serviceName, DWORD desiredAccess);
// ERROR_SERVICE_ALREADY_RUNNING; ERROR_ACCESS_DENIED without SERVICE_START on
// the handle; the program's start error.
BOOL StartServiceW(SC_HANDLE service, DWORD numArgs, const wchar_t** args);
// SERVICE_CONTROL_STOP or SERVICE_CONTROL_INTERROGATE; ERROR_SERVICE_NOT_ACTIVE
// for a stop of a stopped service. The status after the control.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
BOOL CloseServiceHandle(SC_HANDLE handle);

namespace plat {

class IServiceBackend {
public:
    virtual ~IServiceBackend() = default;
    // 0 when the service is known, else ERROR_SERVICE_DOES_NOT_EXIST.
    virtual DWORD Exists(const std::wstring& name) = 0;
    virtual DWORD Query(const std::wstring& name, SERVICE_STATUS* status) = 0;
    virtual DWORD Start(const std::wstring& name) = 0;
    virtual DWORD Control(const std::wstring& name, DWORD control, SERVICE_STATUS* status) = 0;
};

// The backend in use: the host's unless a test replaced it.
IServiceBackend& Services();
// Replaces the backend (null restores the host's); returns the previous one.
IServiceBackend* SetServices(IServiceBackend* backend);
IServiceBackend& HostServices();

// The start type of a handle's service (QueryServiceConfigW's) on the
// manager's machine: as GetServiceStartType (ServiceConfig.h);
// ERROR_ACCESS_DENIED without SERVICE_QUERY_CONFIG on the handle.
DWORD GetServiceStartTypeOf(SC_HANDLE service, DWORD* startType);

// The current state (SERVICE_RUNNING, ...) of a service of the machine
// (named as OpenSCManagerW takes it), through the calls above; 0 when it
// cannot be read.
DWORD ServiceStateOf(const wchar_t* machine, const wchar_t* service);

// Stops a service of this machine and waits until it is stopped: asks it to
// stop (unless it is stopping already), then checks once a second on the wait
// clock for up to timeoutMs. 0 when it is stopped (also when it was, or is not
// installed); ERROR_SERVICE_REQUEST_TIMEOUT when it is still not stopped; else
// the error of the call that failed.
DWORD StopServiceAndWait(const wchar_t* service, DWORD timeoutMs);
// Starts a service of this machine and follows it while it is start pending
// and its check point grows, sleeping its wait hint (a second without one) on
// the wait clock. 0 when it runs (also when it ran already) or is still
// starting once its check point stands still; ERROR_SERVICE_NOT_ACTIVE when it
// stopped again; else the start's error (ERROR_SERVICE_DISABLED, ...).
DWORD StartServiceAndWait(const wchar_t* service);

// The clock of the waits that follow a service's progress, and of the pauses
// of the programs that pace themselves by it (the update manager, the update
// utility): tests replace it to shorten or count them.
class IWaitClock {
public:
    virtual ~IWaitClock() = default;
    virtual DWORD Ticks() = 0;  // milliseconds, as GetTickCount counts them
    virtual void Sleep(DWORD ms) = 0;
};
IWaitClock& WaitClock();
// Replaces the clock (null restores the host's); returns the previous one.
IWaitClock* SetWaitClock(IWaitClock* clock);

}  // namespace plat
