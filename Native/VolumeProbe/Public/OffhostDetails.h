// "offhost-details.bin": the volumes, mount points, disk extents and host
// facts of the machine VolumeProbe ran on, read by the engine.
//
// No header, magic, version or checksum; little-endian integers; strings are
// UTF-16LE in fixed arrays, NUL-terminated and zero-padded; items follow each
// other without padding:
//
//   u32 volume count N
//   N times: OffhostVolumeRecord (692 bytes)
//            mount-point count x wchar[260] (520 bytes each)
//            extent count x OffhostDiskExtent (568 bytes each)
//   wchar[64]  computer name
//   wchar[260] operating system name
//   wchar[260] processor architecture name
//   u32 64-bit Windows (1/0)
//   u32 SQL Server VSS writer installed (1/0)
//   u32 Exchange version code
//   u32 dynamic disk present (1/0)
//
// A file cut short by a failed write ends after the last whole item.
// The volume record has 64-bit fields at offsets that are not multiples of
// eight, so its fields are byte arrays read and written through Coding.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Coding.h"

inline constexpr const wchar_t* kOffhostDetailsFileName = L"offhost-details.bin";

constexpr size_t kOffhostNameUnits = 64;   // volume name, computer name
constexpr size_t kOffhostPathUnits = 260;  // paths, OS and processor names

// VolumeFlags: exactly one of the five file-system bits is set.
constexpr uint32_t kVolumeFlagOtherFileSystem = 0x001;
constexpr uint32_t kVolumeFlagFolderMountPoint = 0x002;
constexpr uint32_t kVolumeFlagFat = 0x008;
constexpr uint32_t kVolumeFlagFat32 = 0x010;
constexpr uint32_t kVolumeFlagReFS = 0x020;
constexpr uint32_t kVolumeFlagNtfs = 0x040;
constexpr uint32_t kVolumeFlagDeduplicated = 0x080;
constexpr uint32_t kVolumeFlagNotFixed = 0x100;

// VolumeType; 2 to 5 mean the volume lies on dynamic disks.
enum VolumeType : uint32_t {
    VOLUME_TYPE_UNKNOWN = 0,
    VOLUME_TYPE_SIMPLE = 1,
    VOLUME_TYPE_MIRROR = 2,
    VOLUME_TYPE_SPANNED = 3,
    VOLUME_TYPE_STRIPED = 4,
    VOLUME_TYPE_RAID5 = 5,
};

// ExchangeVersionCode.
constexpr uint32_t kExchangeNone = 0;
constexpr uint32_t kExchange2003 = 3;
constexpr uint32_t kExchange2007 = 4;
constexpr uint32_t kExchange2010 = 5;
constexpr uint32_t kExchange2013 = 6;

// One piece of a volume on a physical disk.
struct OffhostDiskExtent {
    uint8_t reserved[524];   // zero
    uint32_t diskSignature;  // MBR signature, or the hash of the GPT disk id
    int64_t physicalOffset;  // byte offset on the disk
    int64_t extentLength;
    int64_t logicalOffset;  // byte offset in the volume; 0 for a RAID extent
    uint32_t sectorSize;    // always 512
    uint32_t diskNumber;    // n of \\.\PhysicalDrive<n>
    uint32_t busType;       // STORAGE_BUS_TYPE; 0 when unknown
    uint32_t raid;          // 1: the system refused to map the extent's offset
};
static_assert(sizeof(OffhostDiskExtent) == 568);
static_assert(offsetof(OffhostDiskExtent, diskSignature) == 524);
static_assert(offsetof(OffhostDiskExtent, physicalOffset) == 528);
static_assert(offsetof(OffhostDiskExtent, logicalOffset) == 544);
static_assert(offsetof(OffhostDiskExtent, sectorSize) == 552);
static_assert(offsetof(OffhostDiskExtent, raid) == 564);

struct OffhostVolumeRecord {
    char16_t volumeName[kOffhostNameUnits];  // \\?\Volume{...}, no trailing backslash
    char16_t firstPath[kOffhostPathUnits];   // with trailing separator; empty without a path
    uint32_t flags;                          // VolumeFlags
    uint32_t volumeType;                     // VolumeType
    uint8_t length[8];                       // i64: volume length in bytes
    uint32_t clusterSize;                    // 0 when unknown
    uint32_t extentCount;
    uint32_t mountPointCount;
    uint32_t systemVolume;
    uint32_t bootVolume;
    uint8_t usedBytes[8];  // u64: length minus total free bytes; 0 when unknown

    int64_t Length() const { return plat::LoadLe<int64_t>(length); }
    void SetLength(int64_t v) { plat::StoreLe<int64_t>(length, v); }
    uint64_t UsedBytes() const { return plat::LoadLe<uint64_t>(usedBytes); }
    void SetUsedBytes(uint64_t v) { plat::StoreLe<uint64_t>(usedBytes, v); }
};
static_assert(sizeof(OffhostVolumeRecord) == 692);
static_assert(offsetof(OffhostVolumeRecord, flags) == 648);
static_assert(offsetof(OffhostVolumeRecord, length) == 656);
static_assert(offsetof(OffhostVolumeRecord, clusterSize) == 664);
static_assert(offsetof(OffhostVolumeRecord, systemVolume) == 676);
static_assert(offsetof(OffhostVolumeRecord, usedBytes) == 684);

// A mount point entry after the volume record.
struct OffhostMountPoint {
    char16_t path[kOffhostPathUnits];
};
static_assert(sizeof(OffhostMountPoint) == 520);
