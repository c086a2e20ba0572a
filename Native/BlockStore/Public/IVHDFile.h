// The read side of one session disk file, whatever its format: the native
// image ("disk%010u.Nox", plain or differencing) or a Microsoft VHD
// ("disk%010u.VHD", dynamic or differencing). CreateVHDDiskEx hands one out.
//
// A reader reads its own file only and never opens a parent: the bitmap and
// range operations tell which parts of the disk lie in this file, so that a
// caller can take the rest from the parents.
//
// Positions and sizes are byte counts on the virtual disk; offsets and sizes
// handed to SetPos and the reads are multiples of 512. kCurrentPosition as an
// offset stands for the reader's position (0 after Init). One thread uses a
// reader at a time; several readers of one file may live side by side.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BlockStoreTypes.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)

// Disk type codes (GetDiskType). The native values are also the type field
// of the native image header.
constexpr DWORD kVhdFileNative = 0x80000000u;
constexpr DWORD kVhdFileNativeDiff = 0x80000001u;
constexpr DWORD kVhdFileDynamic = 3;
constexpr DWORD kVhdFileDifferencing = 4;

// Format codes (GetFormat): the native readers answer 2; the VHD readers
// answer by their footer's cookie.
constexpr DWORD kVhdFormatOther = 0;
constexpr DWORD kVhdFormatConectix = 1;  // "conectix"
constexpr DWORD kVhdFormatDdDd = 2;      // "DdDdDdDd"

// Parent path kinds of GetParentPath and SetParentPath.
constexpr INT kParentPathRelative = 0;
constexpr INT kParentPathAbsolute = 1;

constexpr ULONGLONG kCurrentPosition = 0xFFFFFFFFFFFFFFFFull;

// The result codes of the readers, beside 0 and the system error of a failed
// file call (5: the index lock of a native image cannot be taken; 1: a stored
// block does not decrypt or uncompress).
constexpr DWORD VHDFILE_E_INVALIDARG = 0x80070057u;     // null or negative argument
constexpr DWORD VHDFILE_E_BAD_ARGUMENT = 0xA00E0001u;   // null output, offset or size not a multiple of 512
constexpr DWORD VHDFILE_E_OPEN = 0xA00E0002u;           // the file cannot be opened
constexpr DWORD VHDFILE_E_NO_FOOTER = 0xA00E0003u;      // no valid VHD footer
constexpr DWORD VHDFILE_E_DISK_TYPE = 0xA00E0004u;      // the footer's type is not the reader's
constexpr DWORD VHDFILE_E_SHORT_HEADER = 0xA00E0005u;   // short read of a header
constexpr DWORD VHDFILE_E_CHECKSUM = 0xA00E0006u;       // header or stored block header checksum
constexpr DWORD VHDFILE_E_SHORT_TABLE = 0xA00E0007u;    // short read of the VHD block table
constexpr DWORD VHDFILE_E_SHORT_BITMAP = 0xA00E0008u;   // short read of a VHD sector bitmap
constexpr DWORD VHDFILE_E_MAGIC = 0xA00E0009u;          // the native header's magic is wrong
constexpr DWORD VHDFILE_E_BUFFER_SMALL = 0xA00E000Bu;   // buffer below a stored block's size
constexpr DWORD VHDFILE_E_PATH_KIND = 0xA00E000Du;      // parent path kind other than 0 and 1
constexpr DWORD VHDFILE_E_NO_LOCATOR = 0xA00E000Eu;     // no parent locator of the asked kind
constexpr DWORD VHDFILE_E_NO_PARENT_GET = 0xA00E000Fu;  // GetParentPath without parent
constexpr DWORD VHDFILE_E_NO_PARENT_SET = 0xA00E0010u;  // SetParentPath without parent
constexpr DWORD VHDFILE_E_DYN_SET_STAMP = 0xA00E0011u;  // SetParentTimestamp on a dynamic VHD
constexpr DWORD VHDFILE_E_DYN_GET_STAMP = 0xA00E0012u;  // GetParentTimestamp on a dynamic VHD
constexpr DWORD VHDFILE_E_NATIVE_STAMP = 0xA00E0013u;   // parent time stamps of a native image
constexpr DWORD VHDFILE_E_SHORT_WRITE = 0xA00E0014u;    // short write of a header
constexpr DWORD VHDFILE_E_LOCATOR_SEEK = 0xA00E0015u;   // seek to locator data failed
constexpr DWORD VHDFILE_E_FOOTER_WRITE = 0xA00E0016u;   // short write of the footer
constexpr DWORD VHDFILE_E_NOT_HERE = 0xA00E0017u;       // the block is not stored in this native file
constexpr DWORD VHDFILE_E_NO_MEMORY = 0xA00E0018u;      // out of memory
constexpr DWORD VHDFILE_E_NO_SPACE = 0xA00E0019u;       // no room to extract the native index
constexpr DWORD VHDFILE_E_INDEX_SIZE = 0xA00E001Au;     // the native index is not the size the disk needs
constexpr DWORD VHDFILE_E_SHORT_DATA = 0xA00E001Bu;     // short read of VHD data
constexpr DWORD VHDFILE_E_ENCRYPTION = 0xF0000010u;     // native encryption set-up or check failed
constexpr DWORD VHDFILE_E_MORE_RUNS = 80;               // QueryRange's array is too small
constexpr DWORD VHDFILE_E_GENERAL = 0xFFFFFFFFu;

// What GetBitmap fills: the first sector (the asked one rounded down to a
// multiple of 8), the sector count, then one bit per sector, most
// significant bit of each byte first; a set bit means the sector's data lies
// in this file. The caller provides the asked byte count behind the counters.
struct SectorBitmap {
    uint64_t FirstSector;
    uint64_t SectorCount;
    BYTE Bits[1];
};
static_assert(offsetof(SectorBitmap, Bits) == 16);

// A run of bytes on the virtual disk.
struct ByteRange {
    int64_t Offset;
    int64_t Length;
};
static_assert(sizeof(ByteRange) == 16);

// A reader whose returned buffers are allocated by the reader and released
// through its FreeBuffer.
class ILocalAllocReader {
protected:
    ILocalAllocReader() = default;
    ~ILocalAllocReader() = default;
};

class IVHDFile : public ILocalAllocReader {
public:
    // Destroys the reader. Returns 0.
    virtual DWORD Release() = 0;
    // One bit per sector from startSector (rounded down to 8) for byteCount
    // bytes of bits, cut at the disk's end.
    virtual DWORD GetBitmap(int64_t startSector, int32_t byteCount, SectorBitmap* bitmap) = 0;
    // The runs of the question held in this file; *count holds the array's
    // capacity on entry and the runs found on return (80 when a run found no room).
    virtual DWORD QueryRange(const ByteRange* question, ByteRange* runs, int32_t* count) = 0;
    virtual DWORD SetPos(ULONGLONG offset) = 0;
    // Reads the whole range, zeros where the file holds no data.
    virtual DWORD Read(void* buffer, DWORD size, DWORD* bytesRead, ULONGLONG offset) = 0;
    // The first run of data held in this file at or after offset; *got tells
    // where it starts and how long it is (offset all ones and 0 when none).
    virtual DWORD Read(void* buffer, DWORD size, ByteRange* got, ULONGLONG offset) = 0;
    virtual ~IVHDFile() = default;
    // The path given at Init.
    virtual const wchar_t* GetFilePath() = 0;
    virtual DWORD GetDiskType() = 0;
    virtual DWORD GetFormat() = 0;
    // The disk number from the file name ("disk" and ten digits); 0xFFFFFFFF
    // when the name holds none.
    virtual DWORD GetDiskID(DWORD* id) = 0;
    virtual DWORD GetGeometry(DISK_GEOMETRY* geometry) = 0;
    virtual DWORD GetSize(ULONGLONG* size) = 0;
    virtual DWORD GetUniqueID(BYTE* id16) = 0;
    // The parent path as UTF-16 text (zero-terminated) in a buffer that the
    // caller releases with FreeBuffer.
    virtual DWORD GetParentPath(INT kind, char16_t** path) = 0;
    virtual DWORD SetParentPath(INT kind, const wchar_t* path) = 0;
    virtual DWORD GetParentTimestamp(DWORD* stamp) = 0;
    virtual DWORD SetParentTimestamp(DWORD stamp) = 0;
    virtual void FreeBuffer(void* buffer) = 0;
};

#pragma GCC visibility pop
