// The drive type of a destination's path.
#include "Destinations/DestinationReach.h"

#include "CoreApiMain.h"
#include "CoreApiRestPoints.h"
#include "CoreFuncsDestinations.h"
#include "CoreFuncsHostFacts.h"
#include "CoreFuncsHostServices.h"
#include "Errors.h"
#include "LogLevels.h"
#include "ModuleLog.h"

extern "C" DWORD QxGetBakDestDriveType(const NET_CONN_INFO* info, DWORD* type) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetBakDestDriveType";
        if (!info || !type) return ERROR_INVALID_PARAMETER;
        *type = 0;
        CModuleLog log(L"CoreApi");
        const std::wstring path = NetConnField(info->szDestPath);
        *type = QxGetPathDriveType(path.c_str());
        if (*type == 0) {
            const DWORD rc = GetLastError() ? GetLastError() : ERROR_INVALID_PARAMETER;
            log.Log(kLogError, rc, L"%s: Fail to get drive type for[%s]", fn, path.c_str());
            return rc;
        }
        log.Log(kLogVerbose, 0, L"%s: The drive type for[%s] is %d", fn, path.c_str(), *type);
        return 0;
    });
}

namespace coreapi {

void DriveTypeAndImpersonate(CModuleLog& log, const wchar_t* fn, const NET_CONN_INFO* info) {
    DWORD type = 0;
    (void)QxGetBakDestDriveType(info, &type);
    if (const DWORD rc = QxImpersonate()) log.Log(kLogError, rc, L"%s: Fail to do impersonate", fn);
}

DWORD ReachDestination(CModuleLog& log, const wchar_t* fn, const NET_CONN_INFO* info) {
    DriveTypeAndImpersonate(log, fn, info);
    const DWORD rc = QxCheckDestAccess(info, 0);
    if (rc) log.Log(kLogError, rc, L"%s: Cannot access folder[%s]", fn, NetConnField(info->szDestPath).c_str());
    return rc;
}

}  // namespace coreapi
