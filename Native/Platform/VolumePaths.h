// Paths of volumes: what Windows gave through FindFirstVolumeW/FindNextVolumeW,
// GetVolumePathNameW and QueryDosDeviceW, and the host folder behind a volume GUID path ("\\?\Volume{GUID}\..."),
// which the files layer uses to open such paths.
//
// A volume is a mounted file system with a block device behind it; its GUID
// is VolumeGuidOfMount (Volumes.h). A drive letter is a volume root only when
// its host folder is the mount point itself; a drive letter mapped to a folder
// inside a file system is a plain folder (as a substituted drive), so that a
// path is never re-rooted on a volume whose root it does not share.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

namespace plat {

// The volume GUID paths ("\\?\Volume{GUID}\") of the block-device mounts, in
// mount order, each once. ERROR_FILE_NOT_FOUND when the mount table cannot be
// read (ERROR_NO_MORE_FILES when it holds no such volume).
DWORD ListVolumeGuidPaths(std::vector<std::wstring>* volumes);

// The host folder of a volume named "Volume{GUID}" (no prefix, no separator):
// the mount point of the last mount with that GUID. ERROR_PATH_NOT_FOUND for
// an unknown volume.
DWORD HostFolderOfVolume(const std::wstring& volumeGuidName, std::string* hostFolder);

// The mount point of the volume that holds the path, written as the path is
// written, with a final separator: "\\?\Volume{GUID}\" for a volume GUID path,
// "\\server\share\" for a share, "X:\" (or "X:\mnt\stick\" for a volume mounted
// below the drive's folder) for a drive path, "/mnt/stick/" for a POSIX path.
// ERROR_PATH_NOT_FOUND when nothing of the path exists; ERROR_NOT_SUPPORTED
// when the drive's folder lies inside a volume instead of at its root.
DWORD GetVolumePathName(const std::wstring& path, std::wstring* mountPoint);

// The device name of a volume ("\\?\Volume{GUID}" with or without the final
// separator): "\Device\Floppy<n>" for a floppy drive (/dev/fd<n>), else
// "\Device\" and the device's name ("\Device\sdc1"). ERROR_FILE_NOT_FOUND for
// an unknown volume. A volume that nothing mounts is named by its block
// device (BlockDevices.h).
DWORD QueryVolumeDosDevice(const std::wstring& volumeName, std::wstring* deviceName);

}  // namespace plat
