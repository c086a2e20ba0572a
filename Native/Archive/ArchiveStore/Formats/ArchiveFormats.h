// The archive's stored layouts, each declared once with its size asserted:
//
//   <name>.<v>.NoxF  per-file metadata: FileMetaHeader (12), StandardInfo (64)
//                    at 12, then block records: FMBlockHeader (536) followed by
//                    the resident bytes or the block data array (8 bytes per
//                    source block: cluster number, 0 = no data).
//   <name>.NoxM      master metadata: MasterHeader (8), VersionInfo (1,036) at
//                    8, the chunk bitmap from 1,044: BitmapHeader (16) then
//                    per chunk W 32-bit words (only the low 16 bits used).
//   PendingArchMetadataFiles.dat: PendingHeader (8), then PendingSlot (4,112)
//                    records from offset 8.
//
// All integers little-endian (the tree builds for little-endian hosts only).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ArchiveStoreRecords.h"

namespace archive {

constexpr uint32_t kFileMetaMagic = 34567;
constexpr uint32_t kMasterMagic = 76543;
constexpr uint32_t kFormatVersion = 16;
constexpr uint32_t kBitmapSignature = 9876;
constexpr uint32_t kPendingMagic = 9988;
constexpr uint32_t kPendingSlotSignature = 9876;
constexpr uint32_t kPendingSlotMark = 6789;

constexpr uint32_t kChunkSize = 1048576;

struct FileMetaHeader {
    uint32_t Magic;
    uint32_t Version;
    uint32_t BlockSize;
};
static_assert(sizeof(FileMetaHeader) == 12);
constexpr uint32_t kStandardInfoOffset = 12;
constexpr uint32_t kFirstBlockOffset = 76;

struct MasterHeader {
    uint32_t m_dwMagicHeader;
    uint32_t m_dwVersion;
};
static_assert(sizeof(MasterHeader) == 8);

struct VersionInfo {
    uint32_t DataFileVersion;
    uint32_t StartingVersion;
    uint32_t IncrementalVersion;
    char16_t SourcePath[512];
};
static_assert(sizeof(VersionInfo) == 1036);
constexpr uint32_t kVersionInfoOffset = 8;

struct BitmapHeader {
    uint32_t Signature;
    uint32_t ChunkSize;
    uint32_t ClusterSize;
    uint32_t ChunkCount;
};
static_assert(sizeof(BitmapHeader) == 16);
constexpr uint32_t kBitmapOffset = 1044;
constexpr uint32_t kBitmapChunksOffset = 1060;

struct PendingHeader {
    uint32_t Magic;
    uint32_t SlotCount;
};
static_assert(sizeof(PendingHeader) == 8);

struct PendingSlot {
    uint32_t Signature;
    char16_t LocalBasePath[1024];
    char16_t CloudDirectory[1024];
    uint32_t Version;
    uint32_t SecondMark;
    uint32_t Valid;
};
static_assert(sizeof(PendingSlot) == 4112);
static_assert(offsetof(PendingSlot, CloudDirectory) == 2052);
static_assert(offsetof(PendingSlot, Version) == 4100);
static_assert(offsetof(PendingSlot, SecondMark) == 4104);
static_assert(offsetof(PendingSlot, Valid) == 4108);
constexpr uint32_t kPendingSlotsOffset = 8;

// Entries of a block data array for a block of `size` bytes.
constexpr uint64_t BlockDataCount(uint64_t size, uint32_t blockSize) {
    return blockSize == 0 ? 0 : (size + blockSize - 1) / blockSize;
}

// The position after a block record that starts at `start`; false when it
// does not fit the 31-bit positions of a metadata file.
bool BlockRecordEnd(uint64_t start, const FMBlockHeader& header, uint32_t blockSize, uint64_t* end);

// A block size the chunk bitmap can describe: a power of two from 1 to
// 65,536 bytes (whole 16-bit words of clusters per 1 MiB chunk).
bool IsSupportedBlockSize(uint32_t blockSize);

}  // namespace archive
