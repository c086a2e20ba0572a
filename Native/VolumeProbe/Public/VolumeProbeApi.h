// VolumeProbe's exports: the volumes of the machine with their disk extents,
// as the program writes them into "offhost-details.bin" (OffhostDetails.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OffhostDetails.h"
#include "WinTypes.h"

// One volume, as collected. The first fields carry the values of the file's
// OffhostVolumeRecord; the extents are the file's records, byte for byte.
struct VolumeDiskExtentsRecord {
    wchar_t volumeName[kOffhostNameUnits] = {};  // GUID name without trailing backslash
    wchar_t firstPath[kOffhostPathUnits] = {};
    uint32_t flags = 0;
    uint32_t volumeType = 0;
    int64_t length = 0;
    uint32_t clusterSize = 0;
    uint32_t extentCount = 0;
    std::vector<std::wstring> mountPoints;  // every path of the volume, as listed
    uint32_t systemVolume = 0;
    uint32_t bootVolume = 0;
    uint64_t usedBytes = 0;
    std::vector<OffhostDiskExtent> extents;  // extentCount records, in file order
};

// What follows is the program's boundary: exported.
#pragma GCC visibility push(default)

extern "C" {

// Every volume of the machine: *records receives an array of *count records
// (both cleared first), to be released with VM_FreeVolumeDiskExtent. 0 on
// success; otherwise a Windows error code or 0xFFFFFFFF, and no records (null, 0).
DWORD VM_GetVolumeDiskExtents(VolumeDiskExtentsRecord*** records, DWORD* count);
// Releases what VM_GetVolumeDiskExtents returned: each non-null record of the
// first count entries (set to null), then the array. 0xFFFFFFFF for a null array.
DWORD VM_FreeVolumeDiskExtent(VolumeDiskExtentsRecord** records, DWORD count);

}  // extern "C"

#pragma GCC visibility pop
