// Loop devices: a file attached as a block device, and taken off again.
// Through the loop control device's requests (no program is run). Needs root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

namespace plat {

// Attaches file (a host path) to a free loop device, read-only when asked;
// the device's partitions are not scanned (see Partitions.h). 0 and the
// device path ("/dev/loop7") in *device; ERROR_FILE_NOT_FOUND without the
// file; ERROR_NOT_SUPPORTED without loop devices; ERROR_ACCESS_DENIED when
// not allowed; else the request's error.
// With a length, the device shows only [offset, offset + length) of the file.
DWORD AttachLoopDevice(const std::string& file, bool readOnly, std::string* device, uint64_t offset = 0,
                       uint64_t length = 0);
// Detaches the device. 0; ERROR_BUSY while it is in use (mounted, held
// open); ERROR_INVALID_PARAMETER for a path that is not a loop device; 0 for
// a loop device that has no file attached.
DWORD DetachLoopDevice(const std::string& device);
// The file behind an attached loop device (as the kernel records it), empty
// when none or not a loop device.
std::string LoopBackingFile(const std::string& device);
// Every attached loop device whose backing file path begins with prefix.
std::vector<std::string> LoopDevicesOfFilesUnder(const std::string& prefix);

}  // namespace plat
