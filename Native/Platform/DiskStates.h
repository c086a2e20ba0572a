// Whether the host's disks are in use: the state in which the kernel's SCSI
// layer holds a disk's device, and bringing a disk that it holds offline back
// into use (what Windows did when it set a disk online).
//
// The state is the first line of "class/block/<disk>/device/state" below the
// sysfs root ("running", "offline", "blocked", "transport-offline", ...); a
// disk that is no SCSI device (a loop device, NVMe, virtio) has none and is
// never offline here. Bringing a disk back writes "running" to that file,
// which the kernel accepts only from root. The sysfs root is the volume
// facts' (VolumeFactsSysRoot, Volumes.h): tests point it at a fixture tree,
// where the write lands in the fixture's file and the host's disks are never
// touched.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

namespace plat {

// The SCSI state of a disk ("sda"): 0 and the line without blanks around it
// (empty when the file cannot be read). ERROR_INVALID_PARAMETER for a null state,
// ERROR_INVALID_NAME for a name that is not one path component,
// ERROR_FILE_NOT_FOUND for an unknown device or one without a SCSI state.
DWORD GetDiskDeviceState(const std::string& diskName, std::string* state);

// The whole disks (WholeDiskNames, BlockDevices.h, in disk-number order)
// whose SCSI state is "offline".
std::vector<std::string> OfflineDiskNames();

// Writes "running" to the disk's SCSI state, whatever the state was. 0;
// ERROR_INVALID_NAME and ERROR_FILE_NOT_FOUND as GetDiskDeviceState; the
// host's error of the open or the write (ERROR_ACCESS_DENIED when the file
// cannot be written, ERROR_INVALID_PARAMETER when the kernel refuses the
// change). Never creates a file.
DWORD SetDiskDeviceRunning(const std::string& diskName);

}  // namespace plat
