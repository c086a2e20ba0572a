// The first steps of an export that works on a destination: its drive type is
// asked for (which connects a share the record names) and the job account is
// impersonated; then, where the export needs it, the folder is reached.
#pragma once

#include "ModuleLog.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

namespace coreapi {

// A failed impersonation is logged under fn; the export goes on.
void DriveTypeAndImpersonate(CModuleLog& log, const wchar_t* fn, const NET_CONN_INFO* info);
// DriveTypeAndImpersonate, then QxCheckDestAccess: 0, or its code, logged
// under fn as "Cannot access folder[<path>]".
DWORD ReachDestination(CModuleLog& log, const wchar_t* fn, const NET_CONN_INFO* info);

}  // namespace coreapi
