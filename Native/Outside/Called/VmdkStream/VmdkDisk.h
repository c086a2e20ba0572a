// The VMDK disks the library writes: a hosted sparse extent (one file with an
// embedded descriptor) and a flat extent (a descriptor file and one raw
// extent file beside it).
//
// Hosted sparse layout as this library makes it (sectors of 512 bytes):
//   0                 header (SparseHeader below)
//   1 .. 20           descriptor text, zero-padded
//   rgdOffset         redundant grain directory, then its grain tables
//   gdOffset          grain directory, then its grain tables
//   overHead ..       grains, appended as they are first written
// Every grain table is made with the disk, so a write only ever appends a
// grain and sets its table entry in both copies of the table. A grain's data
// is written before its table entries: a process killed in between leaves an
// unreferenced grain, never an entry that points at unwritten data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vmdk {

constexpr uint32_t kSector = 512;
constexpr uint32_t kSparseMagic = 0x564D444B;  // "KDMV"
constexpr uint64_t kGrainSectors = 128;        // 64 KiB grains
constexpr uint32_t kGtes = 512;                // entries of one grain table
constexpr uint64_t kDescriptorSectors = 20;

// Offsets of the hosted sparse header (512 bytes, little-endian).
namespace sparse {
constexpr size_t kMagic = 0, kVersion = 4, kFlags = 8, kCapacity = 12, kGrainSize = 20, kDescOffset = 28,
                 kDescSize = 36, kNumGtes = 44, kRgdOffset = 48, kGdOffset = 56, kOverHead = 64, kUnclean = 72,
                 kEol = 73, kCompress = 77;
constexpr uint32_t kFlagNewlineTest = 1u << 0;
constexpr uint32_t kFlagRedundantGt = 1u << 1;
constexpr uint32_t kFlagCompressed = 1u << 16;
constexpr uint32_t kFlagMarkers = 1u << 17;
}  // namespace sparse

// One open disk. Not thread-safe: one writer at a time.
class Disk {
public:
    virtual ~Disk() = default;
    virtual uint64_t CapacitySectors() const = 0;
    // Writes count sectors at sector; a result code of VmdkStream.h.
    virtual uint32_t Write(uint64_t sector, uint64_t count, const void* data) = 0;
    // Makes every write durable.
    virtual uint32_t Flush() = 0;
};

// Makes a disk file at path (the descriptor or monolithic file); the flat
// extent of a thick disk goes beside it. kVmdkAlreadyExists when a file is there.
uint32_t CreateDisk(const std::string& path, uint64_t capacitySectors, bool thick);
// Opens a disk this library (or another writer of the same two kinds) made.
uint32_t OpenDisk(const std::string& path, std::unique_ptr<Disk>* out);

}  // namespace vmdk
