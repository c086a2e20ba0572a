// The backup write command stream: 512-byte little-endian command records,
// some followed directly by a data part, handed to a session through
// IQxSession::Write in pieces of any size.
//
//   offset 0   u32 command number (1..9)
//   offset 4   not read
//   offset 8.. the command's arguments (below); the rest of the record is not read
//
// Builders for producers of the stream (the job program, tests) sit beside the
// constants so that both sides use one layout.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "BlockStoreTypes.h"
#include "Coding.h"
#include "WinTypes.h"

constexpr DWORD kBackupCommandSize = 512;

enum : DWORD {
    CMD_INIT_BACKUP = 1,      // 8: base folder, UTF-16LE, zero-terminated within the record
    CMD_CREATE_DISK = 2,      // 8 disk, 12 parent disk, 16 parent session, 20 geometry (24 bytes),
                              // 44 u64 disk size, 52 compression level
    CMD_CLOSE_DISK = 3,       // 8 disk
    CMD_DISK_DATA = 4,        // 8 disk, 12 move method, 16 u64 offset, 24 length; data follows
    CMD_CREATE_BLOCK = 5,     // 8 block, 12 section type, 16 disk (section type 4 only)
    CMD_BLOCK_DATA = 6,       // 8 block, 12 move method, 16 u64 offset, 24 length; data follows
    CMD_EOS = 7,              // end of the stream
    CMD_SET_BACKUP_SIZE = 8,  // 8 disk, 12 u64 backup data size (unaligned)
    CMD_DUMMY_DATA = 9,       // 8 length; that many bytes follow and are skipped
};

// Section types of CMD_CREATE_BLOCK: where the block's data goes in the session.
enum : DWORD {
    SECTION_SESSION_HEADER = 1,
    SECTION_SUBSESSION_METADATA = 2,
    SECTION_VHD_HEADER = 3,
    SECTION_VHD = 4,  // a disk's own metadata (the disk number at offset 16)
    SECTION_VHD_TRAILER = 5,
    SECTION_SESSION_TRAILER = 6,
};

// Offsets of the fields inside a record.
namespace bcmd {
constexpr size_t kCommand = 0;
constexpr size_t kArgs = 8;
constexpr size_t kBaseFolderUnits = (kBackupCommandSize - kArgs) / 2;  // 252 UTF-16 units
constexpr size_t kDisk = 8;
constexpr size_t kParentDisk = 12;
constexpr size_t kParentSession = 16;
constexpr size_t kGeometry = 20;
constexpr size_t kDiskSize = 44;
constexpr size_t kCompressLevel = 52;
constexpr size_t kMoveMethod = 12;
constexpr size_t kOffset = 16;
constexpr size_t kLength = 24;
constexpr size_t kBlock = 8;
constexpr size_t kSectionType = 12;
constexpr size_t kBlockDisk = 16;
constexpr size_t kBackupSize = 12;
constexpr size_t kDummyLength = 8;
}  // namespace bcmd

// The 24-byte geometry of the create command (the Windows DISK_GEOMETRY).
static_assert(sizeof(DISK_GEOMETRY) == 24, "the create command carries a 24-byte geometry");
static_assert(bcmd::kCompressLevel + 4 <= kBackupCommandSize);

template <typename T>
inline T GetRecordField(const BYTE* record, size_t offset) {
    return plat::LoadLe<T>(record + offset);
}
template <typename T>
inline void PutRecordField(BYTE* record, size_t offset, T value) {
    plat::StoreLe<T>(record + offset, value);
}

// Appends command records (and data parts) to a byte vector.
class CBackupStreamBuilder {
public:
    explicit CBackupStreamBuilder(std::vector<BYTE>* out) : m_out(out) {}

    void InitBackup(const std::u16string& baseFolder) {
        BYTE* r = Record(CMD_INIT_BACKUP);
        const size_t n = std::min(baseFolder.size(), bcmd::kBaseFolderUnits - 1);
        std::memcpy(r + bcmd::kArgs, baseFolder.data(), n * 2);
    }
    void CreateDisk(DWORD disk, DWORD parentDisk, DWORD parentSession, const DISK_GEOMETRY& geometry,
                    ULONGLONG diskSize, DWORD compressLevel) {
        BYTE* r = Record(CMD_CREATE_DISK);
        PutRecordField<DWORD>(r, bcmd::kDisk, disk);
        PutRecordField<DWORD>(r, bcmd::kParentDisk, parentDisk);
        PutRecordField<DWORD>(r, bcmd::kParentSession, parentSession);
        std::memcpy(r + bcmd::kGeometry, &geometry, sizeof(geometry));
        PutRecordField<ULONGLONG>(r, bcmd::kDiskSize, diskSize);
        PutRecordField<DWORD>(r, bcmd::kCompressLevel, compressLevel);
    }
    void CloseDisk(DWORD disk) { PutRecordField<DWORD>(Record(CMD_CLOSE_DISK), bcmd::kDisk, disk); }
    // A data command with its data part: disk data (lengths a multiple of 512) or block data.
    void DiskData(DWORD disk, ULONGLONG offset, const void* data, DWORD length, DWORD method = 0) {
        Data(CMD_DISK_DATA, disk, offset, data, length, method);
    }
    void BlockData(DWORD block, ULONGLONG offset, const void* data, DWORD length, DWORD method = 0) {
        Data(CMD_BLOCK_DATA, block, offset, data, length, method);
    }
    void CreateBlock(DWORD block, DWORD sectionType, DWORD disk = 0) {
        BYTE* r = Record(CMD_CREATE_BLOCK);
        PutRecordField<DWORD>(r, bcmd::kBlock, block);
        PutRecordField<DWORD>(r, bcmd::kSectionType, sectionType);
        PutRecordField<DWORD>(r, bcmd::kBlockDisk, disk);
    }
    void SetBackupSize(DWORD disk, ULONGLONG bytes) {
        BYTE* r = Record(CMD_SET_BACKUP_SIZE);
        PutRecordField<DWORD>(r, bcmd::kDisk, disk);
        PutRecordField<ULONGLONG>(r, bcmd::kBackupSize, bytes);
    }
    void Dummy(DWORD length) {
        PutRecordField<DWORD>(Record(CMD_DUMMY_DATA), bcmd::kDummyLength, length);
        m_out->resize(m_out->size() + length, 0);
    }
    void EndOfStream() { Record(CMD_EOS); }
    // A record with only its command number (for unknown commands).
    void Raw(DWORD command) { Record(command); }

private:
    BYTE* Record(DWORD command) {
        const size_t at = m_out->size();
        m_out->resize(at + kBackupCommandSize, 0);
        PutRecordField<DWORD>(m_out->data() + at, bcmd::kCommand, command);
        return m_out->data() + at;
    }
    void Data(DWORD command, DWORD number, ULONGLONG offset, const void* data, DWORD length, DWORD method) {
        BYTE* r = Record(command);
        PutRecordField<DWORD>(r, bcmd::kDisk, number);
        PutRecordField<DWORD>(r, bcmd::kMoveMethod, method);
        PutRecordField<ULONGLONG>(r, bcmd::kOffset, offset);
        PutRecordField<DWORD>(r, bcmd::kLength, length);
        const BYTE* bytes = static_cast<const BYTE*>(data);
        m_out->insert(m_out->end(), bytes, bytes + length);
    }

    std::vector<BYTE>* m_out;
};
