// The boot code and partition table fix of a disk converted for Hyper-V: a
// volume's boot sector gets 63 sectors per track and 255 heads, and the CHS
// fields of the disk's active partition entry are recomputed for that
// geometry. The first-sector and sector-count fields are never changed.
#pragma once

#include <cstdint>
#include <string>

#include "HyperVDisk.h"
#include "WinTypes.h"

constexpr uint32_t kTargetHeads = 255;
constexpr uint32_t kTargetSectorsPerTrack = 63;
constexpr uint32_t kMaxChsSector = 63 * 1023 * 255;  // 16434495

// A CHS address as a partition entry stores it.
struct ChsAddress {
    uint32_t cylinder = 0;
    uint32_t head = 0;
    uint32_t sector = 0;
};

// The CHS address of sector lba under the target geometry.
ChsAddress ChsOf(uint32_t lba);
// The three entry bytes of an address (cylinder bits above 9 dropped).
void EncodeChs(const ChsAddress& a, BYTE out[3]);
ChsAddress DecodeChs(const BYTE in[3]);

class CAdjustBootCfg_HyperV {
public:
    virtual ~CAdjustBootCfg_HyperV() = default;

    // Steps of a volume of a Hyper-V standby machine: the volume's first
    // extent (by its offset inside the volume) in adrConfigure, its disk file
    // found among the machine's disk images by signature, then
    // AdjustVolumeOnDisk. A volume that the file does not hold, or that was
    // not backed up, is left alone (0). snapGuid is only logged.
    DWORD AdjustVolumeBootCode(const wchar_t* vmGuid, const wchar_t* snapGuid, const wchar_t* volGuid,
                               const wchar_t* adrConfigure, bool* activePartition);
    // Rewrites the boot sector of the volume that starts volumeStart bytes
    // into the disk file diskPath (sectors per track 63, heads 255) unless it
    // already says 63 sectors per track, then the master boot record's active
    // entry. volumeText names the volume in the log. *activePartition tells
    // whether the disk has an active entry. 0 or the failing step's code.
    DWORD AdjustVolumeOnDisk(const std::wstring& diskPath, uint64_t volumeStart, const std::wstring& volumeText,
                             bool* activePartition);
    // Recomputes the CHS fields of the first active entry of the disk's master
    // boot record; a disk without one is left as it is (0). 0x80070057 for a
    // null disk.
    DWORD UpdateDiskPartition(IVDiskHyperV* disk, bool* activePartition);
};
