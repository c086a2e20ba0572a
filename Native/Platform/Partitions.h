// The partitions of a whole-disk block device as block devices of their own.
// Some kernels never scan a loop device's partition table (this one does
// not), so the table is read and its partitions added by partx (util-linux),
// started by absolute path with an argument vector. Needs root.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

namespace plat {

// Makes the device's partition devices those of its table: removes any that
// are there ("partx -d"), then adds the table's ("partx -a"). 0 (also for a
// disk without a table); ERROR_FILE_NOT_FOUND when partx is not installed;
// ERROR_BUSY when a partition device left there is in use; ERROR_GEN_FAILURE
// when adding fails.
DWORD AddPartitions(const std::string& device);
// Removes the device's partition devices ("partx -d"), trying again for a
// moment while another process holds one open. 0 also when it had none;
// ERROR_BUSY when one is still in use.
DWORD DeletePartitions(const std::string& device);
// The partition devices of a whole-disk device now, in number order
// ("/dev/loop7p1", ...), from sysfs.
std::vector<std::string> PartitionDevicesOf(const std::string& device);

}  // namespace plat
