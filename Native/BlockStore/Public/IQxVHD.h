// Read access to one disk image of a session, in either format (IQxVHD),
// as a session's OpenVHD and the OpenVHD export hand it out.
#pragma once

#include <cstdint>

#include "IBlockStoreBase.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)

// What GetDiskBitMap hands out: one allocation, released with FreeBuffer.
// Bit i of the bitmap (most significant bit of byte 0 first) is set when
// block FirstBlock + i is stored in some disk of the chain.
struct VHD_DISK_BITMAP {
    DWORD BlockSize;
    uint64_t FirstBlock;
    uint64_t NumberOfBlocks;
    BYTE Bitmap[8];  // (NumberOfBlocks + 7) / 8 bytes in fact
};

class IQxVHD : public IBlockStoreBase {
public:
    // length a multiple of 512; a read past the end is cut there.
    virtual BOOL Read(void* buffer, DWORD length, DWORD* read) = 0;
    virtual BOOL Seek(LONGLONG offset, ULONGLONG* newPosition, DWORD origin) = 0;
    // Orders sector numbers by where their blocks lie in the image files.
    virtual BOOL Sort(DWORD* sectors, DWORD count) = 0;
    // The disk size / 512. A disk of 2 TiB or more does not fit: FALSE with
    // last error 534 (arithmetic overflow) and *count untouched; use
    // GetSectorCount64.
    virtual BOOL GetSectorCount(DWORD* count) = 0;
    // Each sector number becomes 1 when its block lies in this disk itself, 0
    // when only a parent holds it.
    virtual BOOL MarkOwnSectors(DWORD* sectors, DWORD count) = 0;
    virtual BOOL GetDiskBitMap(ULONGLONG offset, VHD_DISK_BITMAP** bitmap) = 0;
    virtual BOOL FreeBuffer(VHD_DISK_BITMAP* bitmap) = 0;
    virtual ~IQxVHD() = default;
    // Appended after the destructor so the older slots keep their places.
    virtual BOOL GetSectorCount64(ULONGLONG* count) = 0;
};

#pragma GCC visibility pop
