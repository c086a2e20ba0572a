#include "DiskOnline.h"

#include "DiskStates.h"
#include "Errors.h"

#pragma GCC visibility pop

extern "C" DWORD RcOnlineDisks() {
    try {
        DWORD first = ERROR_SUCCESS;
        for (const std::string& disk : plat::OfflineDiskNames()) {
            const DWORD rc = plat::SetDiskDeviceRunning(disk);
            if (rc && !first) first = rc;
        }
        return first;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}
