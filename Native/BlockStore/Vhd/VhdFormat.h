// On-disk structures of Microsoft VHD files (dynamic and differencing disks),
// declared once. Every numeric field is big-endian in the file; the disk
// objects keep these structures in host order in memory and convert a copy
// (SwapVHDFooter / SwapVHDDynamicHeader) just before writing it, and the
// structure itself just after reading it. Character fields (cookies, creator
// application and host OS, locator platform codes) are stored as characters
// and never converted.
//
// File layout as this system writes it:
//   0                          footer copy (512 bytes), written at creation
//   512                        dynamic header (1024 bytes)
//   1536                       BAT: MaxTableEntries big-endian u32 sectors
//   1536 + 4 * MaxTableEntries locator data slots of a differencing disk (512 each)
//   ...                        stored blocks: bitmap sectors (all 0xFF) + block data
//   end                        footer (512 bytes), written when the disk is closed
#pragma once

#include <cstddef>
#include <cstdint>

#include "BlockStoreTypes.h"
#include "WinTypes.h"

constexpr DWORD VHD_SECTOR_SIZE = 512;
constexpr DWORD VHD_FOOTER_SIZE = 512;
constexpr DWORD VHD_DYNAMIC_HEADER_SIZE = 1024;
constexpr DWORD VHD_LOCATOR_SLOT_SIZE = 512;
constexpr DWORD VHD_LOCATOR_COUNT = 8;
constexpr DWORD VHD_DEFAULT_BLOCK_SIZE = 0x00200000;  // 2 MiB
constexpr uint64_t VHD_HEADER_OFFSET = 512;
constexpr uint64_t VHD_TABLE_OFFSET = 1536;
constexpr DWORD VHD_BAT_UNUSED = 0xFFFFFFFFu;
// The table always fills whole 512-byte sectors: entries come in multiples of 128.
constexpr DWORD VHD_BAT_ENTRY_GRANULE = 128;
// Block sizes accepted from files of other programs: powers of two in this range.
constexpr DWORD VHD_MIN_BLOCK_SIZE = 512;
constexpr DWORD VHD_MAX_BLOCK_SIZE = 0x10000000;  // 256 MiB

constexpr DWORD VHD_DISK_TYPE_FIXED = 2;
constexpr DWORD VHD_DISK_TYPE_DYNAMIC = 3;
constexpr DWORD VHD_DISK_TYPE_DIFFERENCING = 4;

constexpr DWORD VHD_FEATURES = 2;
constexpr DWORD VHD_FILE_FORMAT_VERSION = 0x00010000;
constexpr DWORD VHD_HEADER_VERSION = 0x00010000;
constexpr uint64_t VHD_NO_DATA_OFFSET = 0xFFFFFFFFFFFFFFFFull;

// Seconds from 1970-01-01 to 2000-01-01 00:00:00 UTC, the epoch of VHD time stamps.
constexpr int64_t VHD_EPOCH_UNIX = 946684800;

// Engine codes of the VHD disks (the last error after a failed Create, or the
// answer of the other calls). Other failures carry Win32 codes.
constexpr DWORD VHD_ERR_HEADER_CHECKSUM = 0xF0000001;
constexpr DWORD VHD_ERR_DISK_FULL_WITH_SPACE = 0xF0000009;
constexpr DWORD VHD_ERR_FOOTER = 0xF000000A;
constexpr DWORD VHD_ERR_BAD_ARGUMENT = 0xF000000B;
constexpr DWORD VHD_ERR_DISK_TYPE = 0xF000000C;
constexpr DWORD VHD_ERR_UNDO_POINT = 0xF000000D;
constexpr DWORD VHD_ERR_PARENT_LOCATOR = 0xF000000E;
constexpr DWORD VHD_ERR_PARENT_NOT_FOUND = 0xF000000F;

// Footer (512 bytes). Offsets in the comments.
struct VHD_FOOTER {
    char Cookie[8];              // 0   "conectix"
    DWORD Features;              // 8
    DWORD FileFormatVersion;     // 12
    uint64_t DataOffset;         // 16  offset of the dynamic header
    DWORD TimeStamp;             // 24  seconds since 2000-01-01 00:00:00 UTC
    char CreatorApplication[4];  // 28
    DWORD CreatorVersion;        // 32
    char CreatorHostOS[4];       // 36
    uint64_t OriginalSize;       // 40
    uint64_t CurrentSize;        // 48
    DWORD DiskGeometry;          // 56  in memory: bytes spt, heads, cyl low, cyl high
    DWORD DiskType;              // 60
    DWORD Checksum;              // 64
    GUID UniqueId;               // 68
    BYTE SavedState;             // 84
    BYTE Reserved[427];          // 85
};
static_assert(sizeof(VHD_FOOTER) == 512);
static_assert(offsetof(VHD_FOOTER, DataOffset) == 16);
static_assert(offsetof(VHD_FOOTER, OriginalSize) == 40);
static_assert(offsetof(VHD_FOOTER, DiskGeometry) == 56);
static_assert(offsetof(VHD_FOOTER, DiskType) == 60);
static_assert(offsetof(VHD_FOOTER, Checksum) == 64);
static_assert(offsetof(VHD_FOOTER, UniqueId) == 68);
static_assert(offsetof(VHD_FOOTER, SavedState) == 84);

// Parent locator entry (24 bytes).
struct VHD_PARENT_LOCATOR {
    char PlatformCode[4];         // 0   "Wi2k", "Wi2r", "W2ku", "W2ru"; zero when unused
    DWORD PlatformDataSpace;      // 4   512
    DWORD PlatformDataLength;     // 8   bytes of the path text, no terminator
    DWORD Reserved;               // 12
    uint64_t PlatformDataOffset;  // 16 where the 512-byte data slot lies in the file
};
static_assert(sizeof(VHD_PARENT_LOCATOR) == 24);

// Dynamic header (1024 bytes).
struct VHD_DYNAMIC_HEADER {
    char Cookie[8];                              // 0   "cxsparse"
    uint64_t DataOffset;                         // 8   all ones
    uint64_t TableOffset;                        // 16  offset of the BAT
    DWORD HeaderVersion;                         // 24
    DWORD MaxTableEntries;                       // 28
    DWORD BlockSize;                             // 32
    DWORD Checksum;                              // 36
    GUID ParentUniqueId;                         // 40
    DWORD ParentTimeStamp;                       // 56
    DWORD Reserved1;                             // 60
    char16_t ParentUnicodeName[256];             // 64  UTF-16LE file name, zero-terminated
    VHD_PARENT_LOCATOR ParentLocatorEntries[8];  // 576
    BYTE Reserved2[256];                         // 768
};
static_assert(sizeof(VHD_DYNAMIC_HEADER) == 1024);
static_assert(offsetof(VHD_DYNAMIC_HEADER, TableOffset) == 16);
static_assert(offsetof(VHD_DYNAMIC_HEADER, MaxTableEntries) == 28);
static_assert(offsetof(VHD_DYNAMIC_HEADER, BlockSize) == 32);
static_assert(offsetof(VHD_DYNAMIC_HEADER, Checksum) == 36);
static_assert(offsetof(VHD_DYNAMIC_HEADER, ParentUniqueId) == 40);
static_assert(offsetof(VHD_DYNAMIC_HEADER, ParentTimeStamp) == 56);
static_assert(offsetof(VHD_DYNAMIC_HEADER, ParentUnicodeName) == 64);
static_assert(offsetof(VHD_DYNAMIC_HEADER, ParentLocatorEntries) == 576);
static_assert(offsetof(VHD_DYNAMIC_HEADER, Reserved2) == 768);

// One BAT entry in the file: the big-endian sector of the block's bitmap.
using VHD_BAT_ENTRY = DWORD;
static_assert(sizeof(VHD_BAT_ENTRY) == 4);

// The number of BAT entries that covers a disk of diskSize bytes with blocks of
// blockSize bytes: every block that holds a byte of the disk, the partial last
// block included, rounded up to whole 512-byte table sectors.
// 0 for a disk of 0 bytes, 128 for 100 MiB, 1536 for 3 GiB, 128 for 3 MiB.
constexpr uint64_t VhdTableEntriesFor(uint64_t diskSize, uint64_t blockSize) {
    const uint64_t blocks = blockSize == 0 ? 0 : (diskSize + blockSize - 1) / blockSize;
    return (blocks + VHD_BAT_ENTRY_GRANULE - 1) / VHD_BAT_ENTRY_GRANULE * VHD_BAT_ENTRY_GRANULE;
}
static_assert(VhdTableEntriesFor(100ull << 20, VHD_DEFAULT_BLOCK_SIZE) == 128);
static_assert(VhdTableEntriesFor(3ull << 30, VHD_DEFAULT_BLOCK_SIZE) == 1536);
static_assert(VhdTableEntriesFor(256ull << 20, VHD_DEFAULT_BLOCK_SIZE) == 128);
static_assert(VhdTableEntriesFor((256ull << 20) + 512, VHD_DEFAULT_BLOCK_SIZE) == 256);
static_assert(VhdTableEntriesFor(1ull << 20, VHD_DEFAULT_BLOCK_SIZE) == 128);
static_assert(VhdTableEntriesFor(0, VHD_DEFAULT_BLOCK_SIZE) == 0);

// What a chain owner hands to a disk object it creates.
struct VHD_CREATE_PARAMS {
    DISK_GEOMETRY Geometry;
    uint64_t DiskSize;
    wchar_t szParentDiskFileName[MAX_PATH];  // differencing disks only
};
