// The standby machine functions (libStandbyFuncs.so): the machine's online
// disks with their extents and its online volumes, as the disk service sees
// them. Listing is read-only: no layout is written to any disk and no disk is
// taken into another disk group by a query.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

// One piece of a disk that belongs to a volume.
struct OnlineDiskExtent {
    uint64_t offset = 0;      // bytes from the start of the disk
    std::wstring volumeGuid;  // the id of the volume it belongs to, as text
};

struct OnlineDiskInfo {
    uint64_t size = 0;            // bytes
    uint32_t diskNumber = 0;      // the number at the end of the disk's device path
    uint32_t partitionStyle = 0;  // 0 unknown, 1 MBR, 2 GPT
    uint32_t signature = 0;       // MBR disk signature; 0 for other styles
    std::wstring guid;            // the disk's 16-byte GUID field as text
    std::vector<OnlineDiskExtent> extents;
};

struct OnlineVolumeInfo {
    std::wstring driveLetter;  // one character, empty without a letter
    std::wstring guid;         // the volume id as text
    uint32_t flags = 0;        // the disk service's volume flags
    uint32_t dynamic = 0;      // 1 when the volume belongs to the dynamic disk provider
};

// What this header declares is the library's boundary: exported.
#pragma GCC visibility push(default)

extern "C" {

// Each clears its outputs, then fills them. 0 when the disk service could be
// started (single failures inside only leave entries out), 1 when it could not.
DWORD GetOnlineDisksAndVolumes(std::vector<OnlineDiskInfo>& disks, std::vector<OnlineVolumeInfo>& volumes);
DWORD GetOnlineVolumes(std::vector<OnlineVolumeInfo>& volumes);
DWORD GetOnlineDisks(std::vector<OnlineDiskInfo>& disks);

}  // extern "C"

#pragma GCC visibility pop

// ---- Disk and file facts -------------------------------------------------------------

#pragma GCC visibility push(default)

extern "C" {

// The MBR signature (the u32 at byte 440 of the first sector) of the disk
// that holds the Windows folder's drive. 0 or the first error met; the
// diagnostics go to standard output.
DWORD GetSystemDiskSignature(uint32_t* signature);
// Whether any disk is larger than 2 TiB (exactly 2 TiB does not count).
// 0, or the enumeration's error when no larger disk was found.
DWORD CheckIfExistDiskLargerThan2T(bool* exists);
// The compressed and encrypted attributes of the path's nearest existing
// location. 0x80070057 for an empty path, 2 when no part of it exists.
DWORD CheckFileCryptCmprsAttr(const wchar_t* path, bool* compressed, bool* encrypted);
// Whether the file's volume is compressed (its file system, or its root folder).
DWORD CheckIfFileOnCmprsVol(const wchar_t* path, bool* onCompressedVolume);

}  // extern "C"

#pragma GCC visibility pop
