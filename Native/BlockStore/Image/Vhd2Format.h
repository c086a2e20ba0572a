// On-disk structures of the native disk image ("disk%010u.Nox") and of the
// files beside it, declared once. All integers are little-endian; all sector
// numbers count 512-byte units whatever the volume's sector size.
//
// Image file:
//   0        header (16,384 bytes, VHD2_HEADER)
//   16,384   block records, each on a 512-byte boundary (VHD2_RECORD_HEADER + payload)
//   BATOffset  after a clean close: the allocation table, compressed in the
//              chunked compressed-file form, padded to BATPaddedSize
// Index file ("<image>.idx"): the allocation table uncompressed, 12 bytes per
//   block (SIBAT entries), exactly BATSize bytes.
// Hole file ("<image>.holes"): 8,192 zero bytes, 129 u64 stack heads, then
//   40-byte nodes (Image/HoleStackFile.h).
// Hole scan progress file ("<image>.prg"): one u64 sector number, exactly 8
//   bytes (Image/ScanProgress.h).
//
// The header is packed: many of its fields sit at offsets that are not
// multiples of their width, so it is kept as raw bytes and every field is
// read and written through memcpy at its offset (VHD2_HEADER's accessors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Vhd/VhdFormat.h"
#include "WinTypes.h"

// ---- Constants ------------------------------------------------------------------

constexpr DWORD VHD2_HEADER_SIZE = 16384;
constexpr DWORD VHD2_BLOCK_SIZE = 65536;
constexpr DWORD VHD2_DISK_TYPE = 0x80000000u;
constexpr DWORD VHD2_FORMAT_LEVEL = 16;
// The fixed u32 at header offset 84.
constexpr DWORD VHD2_FIXED_84 = 1;
// The fixed u32 at header offset 2417. Together with the magic it is the
// source of the pass phrase suffix of encrypted images, so every writer and
// reader must keep this value.
constexpr DWORD VHD2_FIXED_2417 = 2;
constexpr char VHD2_MAGIC[8] = {'Z', 'Q', '.', 'V', 'D', 'I', 'S', 'K'};
constexpr DWORD VHD2_PATH_CHARS = 512;  // ParentPath and ParentRelativePath, in UTF-16 units
constexpr DWORD VHD2_ENC_VALIDATION_SIZE = 256;
constexpr DWORD VHD2_ENC_VALIDATION_DATA = 252;  // bytes covered by the validation checksum

constexpr DWORD VHD2_SECTOR = 512;
constexpr ULONGLONG VHD2_UNUSED_SECTOR = 0xFFFFFFFFFFFFFFFFull;

// The engine codes of the native image objects.
constexpr DWORD VHD2_ERR_CHECKSUM = 0xF0000001;      // header or record checksum
constexpr DWORD VHD2_ERR_PARENT_NAME = 0xF0000002;   // parent could not be found
constexpr DWORD VHD2_ERR_MAGIC = 0xF0000003;         // short header, wrong magic, empty chain
constexpr DWORD VHD2_ERR_BAD_METHOD = 0xF0000007;    // Seek with an unknown method
constexpr DWORD VHD2_ERR_NO_SPACE = 0xF0000009;      // free space too small / disk full with space
constexpr DWORD VHD2_ERR_BAD_ARGUMENT = 0xF000000B;  // alignment, missing buffer or parameter
constexpr DWORD VHD2_ERR_DISK_TYPE = 0xF000000C;     // DiskType is not 0x80000000
constexpr DWORD VHD2_ERR_UNDO_POINT = 0xF000000D;    // undo point check failed
constexpr DWORD VHD2_ERR_UNIQUE_ID = 0xF000000E;     // parent link mismatch / chain length
constexpr DWORD VHD2_ERR_OPEN = 0xF000000F;          // image file could not be opened
constexpr DWORD VHD2_ERR_ENCRYPTION = 0xF0000010;    // cipher or validation failure
constexpr DWORD VHD2_ERR_ENCODE = 0xF0000011;        // encoding failed on an encrypted image
constexpr DWORD VHD2_ERR_DECODE = 0xF0000013;        // payload does not decode to the block size
constexpr DWORD VHD2_ERR_GENERIC = 0xFFFFFFFFu;      // own consistency check

// The code of a failed file-layer call: the thread's last error, or
// VHD2_ERR_GENERIC when the call set none.
DWORD Vhd2LastCode();

// Open flags of CreateEx.
constexpr DWORD VHD2_MODE_CREATE = 1;
constexpr DWORD VHD2_MODE_OPEN = 3;
constexpr DWORD VHD2_FLAG_MERGE_WRITE = 0x20000;
constexpr DWORD VHD2_FLAG_MERGE_TARGET = 0x1000000;
constexpr DWORD VHD2_FLAG_IMAGE_ALONE = 0x2000000;

// ---- Header ---------------------------------------------------------------------

// Field offsets of the header.
namespace vhd2hdr {
constexpr size_t kMagic = 0;                  // 8 bytes "ZQ.VDISK"
constexpr size_t kDiskType = 8;               // u32 0x80000000
constexpr size_t kBlockSize = 12;             // u32 65,536
constexpr size_t kHeaderSize = 16;            // u64 16,384
constexpr size_t kBATOffset = 24;             // u64 data end / stored table offset
constexpr size_t kBATStoredSize = 32;         // u32 compressed table bytes
constexpr size_t kDiskSize = 36;              // u64 disk bytes
constexpr size_t kGeometry = 44;              // 24 bytes, DISK_GEOMETRY layout
constexpr size_t kUniqueID = 68;              // 16 bytes GUID
constexpr size_t kFixed84 = 84;               // u32 1
constexpr size_t kEncType = 88;               // u16
constexpr size_t kEncAlgorithm = 90;          // u8
constexpr size_t kEncInfoWritten = 91;        // u8
constexpr size_t kZero92 = 92;                // u8
constexpr size_t kEncValidation = 93;         // 256 bytes
constexpr size_t kParentPath = 349;           // 512 UTF-16 units
constexpr size_t kParentRelativePath = 1373;  // 512 UTF-16 units
constexpr size_t kParentUniqueID = 2397;      // 16 bytes GUID
constexpr size_t kChecksum = 2413;            // u32
constexpr size_t kFixed2417 = 2417;           // u32
constexpr size_t kBATPaddedSize = 2421;       // u64
constexpr size_t kBATSize = 2429;             // u64 uncompressed table bytes
constexpr size_t kFormatLevel = 2437;         // u32 16
constexpr size_t kEnd = 2441;                 // zero to the end

static_assert(kEncValidation == kZero92 + 1);
static_assert(kParentPath == kEncValidation + VHD2_ENC_VALIDATION_SIZE);
static_assert(kParentRelativePath == kParentPath + 2 * VHD2_PATH_CHARS);
static_assert(kParentUniqueID == kParentRelativePath + 2 * VHD2_PATH_CHARS);
static_assert(kChecksum == kParentUniqueID + 16);
static_assert(kFixed2417 == kChecksum + 4);
static_assert(kBATPaddedSize == kFixed2417 + 4);
static_assert(kBATSize == kBATPaddedSize + 8);
static_assert(kFormatLevel == kBATSize + 8);
static_assert(kEnd == kFormatLevel + 4);
static_assert(kGeometry + sizeof(DISK_GEOMETRY) == kUniqueID);
}  // namespace vhd2hdr

// The 16,384-byte header, held as its file bytes.
struct VHD2_HEADER {
    BYTE bytes[VHD2_HEADER_SIZE];

    template <typename T>
    T Get(size_t offset) const {
        T v;
        std::memcpy(&v, bytes + offset, sizeof(T));
        return v;
    }
    template <typename T>
    void Put(size_t offset, T v) {
        std::memcpy(bytes + offset, &v, sizeof(T));
    }

    void Clear() { std::memset(bytes, 0, sizeof(bytes)); }
    bool HasMagic() const { return std::memcmp(bytes + vhd2hdr::kMagic, VHD2_MAGIC, sizeof(VHD2_MAGIC)) == 0; }
    void SetMagic() { std::memcpy(bytes + vhd2hdr::kMagic, VHD2_MAGIC, sizeof(VHD2_MAGIC)); }
    uint64_t MagicAsNumber() const { return Get<uint64_t>(vhd2hdr::kMagic); }

    DWORD DiskType() const { return Get<DWORD>(vhd2hdr::kDiskType); }
    void SetDiskType(DWORD v) { Put(vhd2hdr::kDiskType, v); }
    DWORD BlockSize() const { return Get<DWORD>(vhd2hdr::kBlockSize); }
    void SetBlockSize(DWORD v) { Put(vhd2hdr::kBlockSize, v); }
    ULONGLONG HeaderSize() const { return Get<ULONGLONG>(vhd2hdr::kHeaderSize); }
    void SetHeaderSize(ULONGLONG v) { Put(vhd2hdr::kHeaderSize, v); }
    ULONGLONG BATOffset() const { return Get<ULONGLONG>(vhd2hdr::kBATOffset); }
    void SetBATOffset(ULONGLONG v) { Put(vhd2hdr::kBATOffset, v); }
    DWORD BATStoredSize() const { return Get<DWORD>(vhd2hdr::kBATStoredSize); }
    void SetBATStoredSize(DWORD v) { Put(vhd2hdr::kBATStoredSize, v); }
    ULONGLONG DiskSize() const { return Get<ULONGLONG>(vhd2hdr::kDiskSize); }
    void SetDiskSize(ULONGLONG v) { Put(vhd2hdr::kDiskSize, v); }
    DISK_GEOMETRY Geometry() const { return Get<DISK_GEOMETRY>(vhd2hdr::kGeometry); }
    void SetGeometry(const DISK_GEOMETRY& v) { Put(vhd2hdr::kGeometry, v); }
    GUID UniqueID() const { return Get<GUID>(vhd2hdr::kUniqueID); }
    void SetUniqueID(const GUID& v) { Put(vhd2hdr::kUniqueID, v); }
    WORD EncType() const { return Get<WORD>(vhd2hdr::kEncType); }
    void SetEncType(WORD v) { Put(vhd2hdr::kEncType, v); }
    BYTE EncAlgorithm() const { return bytes[vhd2hdr::kEncAlgorithm]; }
    void SetEncAlgorithm(BYTE v) { bytes[vhd2hdr::kEncAlgorithm] = v; }
    BYTE EncInfoWritten() const { return bytes[vhd2hdr::kEncInfoWritten]; }
    void SetEncInfoWritten(BYTE v) { bytes[vhd2hdr::kEncInfoWritten] = v; }
    BYTE* EncValidation() { return bytes + vhd2hdr::kEncValidation; }
    const BYTE* EncValidation() const { return bytes + vhd2hdr::kEncValidation; }
    GUID ParentUniqueID() const { return Get<GUID>(vhd2hdr::kParentUniqueID); }
    void SetParentUniqueID(const GUID& v) { Put(vhd2hdr::kParentUniqueID, v); }
    DWORD Checksum() const { return Get<DWORD>(vhd2hdr::kChecksum); }
    void SetChecksum(DWORD v) { Put(vhd2hdr::kChecksum, v); }
    ULONGLONG BATPaddedSize() const { return Get<ULONGLONG>(vhd2hdr::kBATPaddedSize); }
    void SetBATPaddedSize(ULONGLONG v) { Put(vhd2hdr::kBATPaddedSize, v); }
    ULONGLONG BATSize() const { return Get<ULONGLONG>(vhd2hdr::kBATSize); }
    void SetBATSize(ULONGLONG v) { Put(vhd2hdr::kBATSize, v); }
    DWORD FormatLevel() const { return Get<DWORD>(vhd2hdr::kFormatLevel); }
    void SetFormatLevel(DWORD v) { Put(vhd2hdr::kFormatLevel, v); }

    // The two path fields: UTF-16LE up to the first zero unit (at most 512 units).
    std::wstring ParentPath() const { return GetPathField(vhd2hdr::kParentPath); }
    std::wstring ParentRelativePath() const { return GetPathField(vhd2hdr::kParentRelativePath); }
    // Stores at most 511 units and a terminator; the rest of the field is zeroed.
    void SetParentPath(const std::wstring& v) { PutPathField(vhd2hdr::kParentPath, v); }
    void SetParentRelativePath(const std::wstring& v) { PutPathField(vhd2hdr::kParentRelativePath, v); }

    // The blocks of the disk: DiskSize / BlockSize rounded up (0 for a block size of 0).
    ULONGLONG BlockCount() const {
        const DWORD bs = BlockSize();
        return bs == 0 ? 0 : DiskSize() / bs + (DiskSize() % bs != 0 ? 1 : 0);
    }
    // Checksum over the 16,384 bytes with the checksum field taken as zero.
    DWORD ComputeChecksum() const;
    // Sets Checksum to ComputeChecksum().
    void UpdateChecksum() { SetChecksum(ComputeChecksum()); }
    bool ChecksumMatches() const { return Checksum() == ComputeChecksum(); }

private:
    std::wstring GetPathField(size_t offset) const;
    void PutPathField(size_t offset, const std::wstring& v);
};
static_assert(sizeof(VHD2_HEADER) == VHD2_HEADER_SIZE);

// Bounds of a header read from a file whose magic and checksum are sound,
// before any of its sizes is used: BlockSize is 65,536; the block count fits
// 32 bits; HeaderSize is 16,384; the data end (BATOffset) lies on a 512-byte
// boundary at or after the header. For a header written by a close
// (BATStoredSize not 0) BATSize is 12 x the block count, BATPaddedSize holds
// BATStoredSize and the stored table lies inside a file of fileLength bytes
// (pass UINT64_MAX when the length is not known). Returns nullptr when sound,
// else a short text naming the first field that is not.
const char* Vhd2HeaderBoundsError(const VHD2_HEADER& hdr, uint64_t fileLength);

// ---- Block record -----------------------------------------------------------------

// The 20-byte header of a block record (all fields at aligned offsets).
struct VHD2_RECORD_HEADER {
    DWORD dwMethod;        // 0  bits 0-15 compression method, 16-23 enc type, 24-31 algorithm
    DWORD dwOrigSize;      // 4  BlockSize
    DWORD dwStoredSize;    // 8  payload bytes after this header
    DWORD dwRecordLength;  // 12 slot length in the file, a multiple of 512
    DWORD dwChecksum;      // 16 checksum of these 20 bytes with this field zero
};
static_assert(sizeof(VHD2_RECORD_HEADER) == 20);
static_assert(offsetof(VHD2_RECORD_HEADER, dwStoredSize) == 8);
static_assert(offsetof(VHD2_RECORD_HEADER, dwRecordLength) == 12);
static_assert(offsetof(VHD2_RECORD_HEADER, dwChecksum) == 16);
constexpr DWORD VHD2_RECORD_HEADER_SIZE = sizeof(VHD2_RECORD_HEADER);

// The checksum of a record header (its checksum field taken as zero).
DWORD Vhd2RecordChecksum(const VHD2_RECORD_HEADER& h);
// Reads / writes a record header at p (any alignment).
inline VHD2_RECORD_HEADER LoadRecordHeader(const void* p) {
    VHD2_RECORD_HEADER h;
    std::memcpy(&h, p, sizeof(h));
    return h;
}
inline void StoreRecordHeader(void* p, const VHD2_RECORD_HEADER& h) { std::memcpy(p, &h, sizeof(h)); }

// ---- Allocation table (SIBAT) -------------------------------------------------------

// One allocation-table entry in memory. In files it is 12 bytes packed
// (u32 chain index, u64 sector at offset 4): LoadSiBat / StoreSiBat.
struct SIBAT_ENTRY {
    DWORD dwIndex;        // 0: this image, k: the k-th ancestor
    ULONGLONG ullSector;  // VHD2_UNUSED_SECTOR: never written
};
constexpr DWORD SIBAT_ENTRY_SIZE = 12;
constexpr size_t kSiBatIndexOffset = 0;
constexpr size_t kSiBatSectorOffset = 4;
static_assert(kSiBatSectorOffset + sizeof(ULONGLONG) == SIBAT_ENTRY_SIZE);

inline SIBAT_ENTRY LoadSiBat(const void* p) {
    SIBAT_ENTRY e;
    std::memcpy(&e.dwIndex, static_cast<const BYTE*>(p) + kSiBatIndexOffset, sizeof(e.dwIndex));
    std::memcpy(&e.ullSector, static_cast<const BYTE*>(p) + kSiBatSectorOffset, sizeof(e.ullSector));
    return e;
}
inline void StoreSiBat(void* p, const SIBAT_ENTRY& e) {
    std::memcpy(static_cast<BYTE*>(p) + kSiBatIndexOffset, &e.dwIndex, sizeof(e.dwIndex));
    std::memcpy(static_cast<BYTE*>(p) + kSiBatSectorOffset, &e.ullSector, sizeof(e.ullSector));
}
constexpr SIBAT_ENTRY SIBAT_UNWRITTEN = {0, VHD2_UNUSED_SECTOR};

// ---- Hole file ----------------------------------------------------------------------

// The hole file's records (_Hole), nodes and stack file are declared in
// Image/HoleStackFile.h.

// ---- Names of the files of an image ----------------------------------------------

// "disk%010u.Nox"
std::wstring Vhd2ImageFileName(DWORD diskNumber);
constexpr const wchar_t* VHD2_INDEX_SUFFIX = L".idx";
constexpr const wchar_t* VHD2_HOLES_SUFFIX = L".holes";
constexpr const wchar_t* VHD2_PROGRESS_SUFFIX = L".prg";
constexpr const wchar_t* VHD2_MERGE_COPY_SUFFIX = L".mrg";
constexpr const wchar_t* VHD2_TEMP_SUFFIX = L"_tmp";
constexpr const wchar_t* VHD2_INC_DEL_SUFFIX = L"_inc_del";
