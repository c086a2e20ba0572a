// Starting, stopping and restarting a service and waiting for it to settle,
// following its check point and wait hint, bounded by a time-out (0 or
// INFINITE: the service's wait hint). A service whose check point keeps
// growing is followed past the time-out; one whose check point is frozen is
// left once more than both the wait hint and the time-out have passed since
// its last progress, so no wait lasts for ever on a service that makes no
// progress. A wait that ends without the wanted state never
// reports success: it gives the last error, or ERROR_SERVICE_REQUEST_TIMEOUT
// (1053) when there is none.
#pragma once

#include <string>

#include "ServiceControl.h"

class CServiceUtil {
public:
    virtual ~CServiceUtil() = default;
    static bool ServiceExists(const std::wstring& name);
    static bool IsServiceRunning(const std::wstring& name);
    static bool IsServiceStopped(const std::wstring& name);
    static DWORD StartServiceAndWait(const std::wstring& name, DWORD timeout);
    static DWORD StopServiceAndWait(const std::wstring& name, DWORD timeout);
    static DWORD RestartService(const std::wstring& name, DWORD timeout);
    static DWORD OpenServiceHandles(const std::wstring& name, DWORD access, SC_HANDLE* manager, SC_HANDLE* service);
    // The poll interval: a tenth of the time-out (or, for 0 and INFINITE, of the
    // wait hint), within 1000 and 10000 ms.
    static DWORD WaitInterval(DWORD timeout, DWORD waitHint);
};
