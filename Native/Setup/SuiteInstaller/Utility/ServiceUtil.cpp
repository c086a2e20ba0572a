/*
 * Starts, stops and restarts Windows services through the service control manager and waits until
 * the wanted state is reached or progress ceases. The state queries open their own short-lived
 * handles; the start and stop paths then open a second pair with the rights they need, send the
 * request and hand the service to one shared polling loop. That loop reports through the caller's
 * status structure and the thread's last error, so both paths clear the last error before entering
 * it.
 */
#include "Utility/ServiceUtil.h"

#include <algorithm>

#include "Errors.h"
#include "Utility/SetupLog.h"

namespace {

// Closes both handles when it goes out of scope.
struct ServiceHandles {
    // Null means nothing to close, so an open that fails part-way needs no special handling. The
    // service handle is closed before its manager.
    SC_HANDLE manager = nullptr, service = nullptr;
    ~ServiceHandles() {
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
    }
};

// Leaves the state untouched on failure. The callers start it at 0, which is no valid service
// state, and also test the return code.
DWORD StateOf(const std::wstring& name, DWORD* state) {
    ServiceHandles h;
    if (DWORD rc = CServiceUtil::OpenServiceHandles(name, SERVICE_QUERY_STATUS | SC_MANAGER_ENUMERATE_SERVICE,
                                                    &h.manager, &h.service))
        return rc;
    SERVICE_STATUS status;
    if (!QueryServiceStatus(h.service, &status)) return GetLastError();
    *state = status.dwCurrentState;
    return 0;
}

// Keeps a failed wait from looking like success: 5 stays 5, while 0 becomes 1053.
DWORD FailureOf(DWORD lastError) { return lastError ? lastError : ERROR_SERVICE_REQUEST_TIMEOUT; }

// Follows the service while it is in the pending state (or, for a stop, until
// it is stopped): a growing check point restarts the count; a frozen one ends
// the wait once both the wait hint and the time-out have passed.
// A time-out of INFINITE sets no bound of its own: as with 0, the service's
// wait hint alone decides how long a frozen check point is waited for.
void Follow(SC_HANDLE service, SERVICE_STATUS* status, DWORD timeout, bool stopping) {
    // With INFINITE left in place, the test of elapsed time against the time-out could never be
    // true.
    if (timeout == INFINITE) timeout = 0;
    plat::IWaitClock& clock = plat::WaitClock();
    DWORD since = clock.Ticks();
    DWORD checkPoint = status->dwCheckPoint;
    // A start wait ends in any state but START_PENDING, so the caller must still check for
    // RUNNING. A stop wait goes on in every state but STOPPED.
    while (stopping ? status->dwCurrentState != SERVICE_STOPPED : status->dwCurrentState == SERVICE_START_PENDING) {
        // Worked out anew on each pass, because the service may change its wait hint as it goes.
        const DWORD interval = CServiceUtil::WaitInterval(timeout, status->dwWaitHint);
        if (stopping) {
            LogMessage(kSetupLogInfo, L"Service state: %d", static_cast<int>(status->dwCurrentState));
            LogMessage(kSetupLogWarning, L"Waiting for the service state to change. sleep  %d ms...",
                       static_cast<int>(interval));
        }
        clock.Sleep(interval);
        // The failed query's error stays in the last error, from which the caller builds its
        // result.
        if (!QueryServiceStatus(service, status)) break;
        // Compared with the highest check point seen, so one that falls back counts as no
        // progress.
        if (status->dwCheckPoint > checkPoint) {
            since = clock.Ticks();
            checkPoint = status->dwCheckPoint;
        } else {
            // Unsigned subtraction survives a wrap of the tick count: from 0xFFFFFFF0 to 0x10 is
            // 32 ms.
            const DWORD elapsed = clock.Ticks() - since;
            // Both limits must be exceeded, not just met. With a hint of 2000, a time-out of 30000
            // and sleeps of exactly 3000, a frozen service is left at the eleventh poll, at 33000
            // ms.
            if (elapsed > status->dwWaitHint && elapsed > timeout) break;
        }
    }
}

}  // namespace

// Examples: a time-out of 30000 gives 3000; 0 with a hint of 5000 gives 500, raised to 1000;
// INFINITE with a hint of 200000 gives 20000, cut to 10000. The lower bound keeps a zero hint from
// turning the wait into a busy loop.
DWORD CServiceUtil::WaitInterval(DWORD timeout, DWORD waitHint) {
    const DWORD t = timeout && timeout != INFINITE ? timeout : waitHint;
    return std::clamp<DWORD>(t / 10, 1000, 10000);
}

// On success the caller owns both handles and must close them. The same access mask is used for
// the manager and the service.
DWORD CServiceUtil::OpenServiceHandles(const std::wstring& name, DWORD access, SC_HANDLE* manager, SC_HANDLE* service) {
    *manager = OpenSCManagerW(nullptr, nullptr, access);
    if (!*manager) return GetLastError();
    *service = OpenServiceW(*manager, name.c_str(), access);
    if (!*service) {
        // Saved first, because closing the manager may overwrite the last error.
        const DWORD rc = GetLastError();
        // The pointer is also cleared after the close, so a caller's ServiceHandles does not close
        // the manager twice.
        CloseServiceHandle(*manager);
        *manager = nullptr;
        return rc;
    }
    return 0;
}

// Also false when the service exists but may not be opened for a status query.
bool CServiceUtil::ServiceExists(const std::wstring& name) {
    ServiceHandles h;
    return OpenServiceHandles(name, SERVICE_QUERY_STATUS, &h.manager, &h.service) == 0;
}

bool CServiceUtil::IsServiceRunning(const std::wstring& name) {
    DWORD state = 0;
    return StateOf(name, &state) == 0 && state == SERVICE_RUNNING;
}

// A service that cannot be queried is neither running nor stopped; a stop request then goes on to
// the open call and returns its error.
bool CServiceUtil::IsServiceStopped(const std::wstring& name) {
    DWORD state = 0;
    return StateOf(name, &state) == 0 && state == SERVICE_STOPPED;
}

DWORD CServiceUtil::StartServiceAndWait(const std::wstring& name, DWORD timeout) {
    if (name.empty()) return ERROR_INVALID_PARAMETER;
    if (IsServiceRunning(name)) return 0;
    ServiceHandles h;
    if (DWORD rc = OpenServiceHandles(name, SERVICE_START | SERVICE_QUERY_STATUS, &h.manager, &h.service)) return rc;
    if (!StartServiceW(h.service, 0, nullptr)) return GetLastError();
    SERVICE_STATUS status;
    if (!QueryServiceStatus(h.service, &status)) return GetLastError();
    // From here a last error of 0 means that the wait ended without a failed call.
    SetLastError(0);
    Follow(h.service, &status, timeout, false);
    if (status.dwCurrentState != SERVICE_RUNNING) return FailureOf(GetLastError());
    return 0;
}

DWORD CServiceUtil::StopServiceAndWait(const std::wstring& name, DWORD timeout) {
    if (name.empty()) return ERROR_INVALID_PARAMETER;
    if (IsServiceStopped(name)) return 0;
    ServiceHandles h;
    if (DWORD rc = OpenServiceHandles(name, SERVICE_STOP | SERVICE_QUERY_STATUS, &h.manager, &h.service)) return rc;
    LogMessage(kSetupLogInfo, L"Sending SERVICE_CONTROL_STOP command to service %s.", name.c_str());
    SERVICE_STATUS status;
    if (!ControlService(h.service, SERVICE_CONTROL_STOP, &status)) {
        LogMessage(kSetupLogInfo,
                   L"Fail to send SERVICE_CONTROL_STOP command to service %s, LastError = %d. Try again.", name.c_str(),
                   static_cast<int>(GetLastError()));
        // The result of this second try is not tested; the query and the wait below decide the
        // outcome.
        ControlService(h.service, SERVICE_CONTROL_STOP, &status);
    }
    if (!QueryServiceStatus(h.service, &status)) return GetLastError();
    SetLastError(0);
    Follow(h.service, &status, timeout, true);
    LogMessage(kSetupLogInfo, L"Service current state: %d", static_cast<int>(status.dwCurrentState));
    if (status.dwCurrentState != SERVICE_STOPPED) return FailureOf(GetLastError());
    return 0;
}

DWORD CServiceUtil::RestartService(const std::wstring& name, DWORD timeout) {
    if (name.empty()) return ERROR_INVALID_PARAMETER;
    // A failed stop ends the restart before any start is tried. The time-out applies to the stop
    // and the start separately.
    if (!IsServiceStopped(name))
        if (DWORD rc = StopServiceAndWait(name, timeout)) return rc;
    return StartServiceAndWait(name, timeout);
}
