// The kind of volume that holds a destination path, which chooses the
// buffering mode of every disk file the system writes there.
#pragma once

#include <string>

#include "Volumes.h"
#include "WinTypes.h"

// A Windows drive type (DRIVE_UNKNOWN 0, DRIVE_REMOVABLE 2, DRIVE_FIXED 3,
// DRIVE_REMOTE 4, or another GetDriveTypeW value) of the volume that holds the
// path. A UNC path (\\server\share\...) is remote without asking the system; a
// fixed disk behind a USB or IEEE 1394 bus counts as removable.
UINT GetDriveTypeOfPath(const std::wstring& path);

// 1 and the volume GUID path ("\\?\Volume{GUID}", no trailing backslash) of
// the volume that holds the path, or 0.
BOOL GetVolumeGuidPath(const std::wstring& path, std::wstring& volumeGuidPath);

// 0 and the storage bus type (STORAGE_BUS_TYPE values: 7 USB, 4 IEEE 1394, ...)
// of the device behind a volume path, or a Win32 error code.
DWORD GetStorageBusType(const std::wstring& volumePath, DWORD& busType);
