// The library's requests to the bus and the trampoline, one function each,
// with the log lines and codes the mount and dismount roads rely on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Driver/BusRecords.h"
#include "WinTypes.h"

// 0, or VDMOUNT_E_DRIVER when the bus cannot be opened here.
DWORD OpenBusInterface();
DWORD MountImageFile(const VDBusMountRequest& request);
// Unplugs the disk and closes the trampoline session it held.
DWORD DismountImageFile(DWORD diskSignature);
// 0 (the trampoline runs in this process).
DWORD OpenUmdfDriver();
DWORD OpenTrampolineSession(const wchar_t* rootFolder, const wchar_t* userName, const wchar_t* password,
                            DWORD sessionNumber, const BYTE* sessionKey, uint64_t* session);
DWORD OpenTrampolineVhd(uint64_t session, DWORD diskNumber, uint64_t* vhd);
DWORD CloseTrampolineSession(uint64_t session);
DWORD CloseSessionByHandle(uint64_t session);
// The sector size of the first disk's volume: 4096 for a ReFS volume that
// says so, else 512.
DWORD GetDiskSectorSize(const VDBusDiskSpec* disk);

namespace Driver {
// The mounted disks (an empty list and 0 when none).
DWORD GetDiskList(std::vector<VDBusDiskEntry>* entries);
}  // namespace Driver
