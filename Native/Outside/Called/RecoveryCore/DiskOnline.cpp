#include "DiskOnline.h"

#include "DiskStates.h"
#include "Errors.h"
#include "ExportGuard.h"

#pragma GCC visibility pop

extern "C" DWORD RcOnlineDisks() {
    return plat::GuardExport(plat::kSilentExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        DWORD first = ERROR_SUCCESS;
        for (const std::string& disk : plat::OfflineDiskNames()) {
            const DWORD rc = plat::SetDiskDeviceRunning(disk);
            if (rc && !first) first = rc;
        }
        return first;
    });
}
