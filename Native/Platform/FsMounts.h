// Mounting a block device's file system on a folder, and taking it down.
// The kernel mounts it where /proc/filesystems lists its type; NTFS, which
// this kernel lacks, goes to the FUSE driver ntfs-3g and FAT to fusefat,
// started by absolute path with an argument vector. Needs root.
#pragma once

#include <string>

#include "Errors.h"
#include "WinTypes.h"

namespace plat {

// Mounts the file system on device at folder (an existing host folder),
// read-only when asked. 0 and its type (libblkid's name) in *fsType (may be
// null); ERROR_UNRECOGNIZED_VOLUME when the device holds no known file
// system; ERROR_NOT_SUPPORTED when neither the kernel nor an installed FUSE
// driver reads that type; else the mount's error.
DWORD MountFileSystem(const std::string& device, const std::string& folder, bool readOnly, std::string* fsType);
// Unmounts what is mounted at folder. 0 (also when nothing is); ERROR_BUSY
// while a file or folder in it is open or a process works in it.
DWORD UnmountFileSystem(const std::string& folder);
// True when folder (a host path) is a mount point now (/proc/self/mountinfo).
bool IsMountPoint(const std::string& folder);
// The source device of the mount at folder, empty when none.
std::string MountSourceOf(const std::string& folder);

}  // namespace plat
