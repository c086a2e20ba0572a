// Facts that identify this installation of the operating system, for data
// that must be readable only on the machine that wrote it.
//
// Windows answers with the boot volume (its volume GUID path and serial
// number) and the OS installation time. Here:
//   - the system volume is the file system that holds the data root (where
//     the engine's "Windows folder" lives); its serial number is its file
//     system id folded to 32 bits (ext4, xfs and btrfs derive it from the file
//     system's UUID, so it changes when the volume is formatted anew and not
//     when the machine restarts);
//   - its volume GUID is a name-based GUID of the machine id
//     (/etc/machine-id) and that file system id, in the "\\?\Volume{GUID}\"
//     form; it changes with a new OS installation or a new system volume;
//   - the installation time is the modification time of /etc/machine-id,
//     written when the OS was installed.
#pragma once

#include <cstdint>
#include <string>

#include "WinTypes.h"

namespace plat {

struct SystemVolumeIdentity {
    std::wstring volumeGuidPath;  // "\\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\", 49 characters
    DWORD serialNumber = 0;
};

// ERROR_FILE_NOT_FOUND when the machine id cannot be read; the file system's error otherwise.
DWORD GetSystemVolumeIdentity(SystemVolumeIdentity* identity);
// Seconds since 1970 (UTC) of the OS installation; ERROR_FILE_NOT_FOUND without a machine id.
DWORD GetOsInstallTime(int64_t* unixSeconds);

}  // namespace plat
