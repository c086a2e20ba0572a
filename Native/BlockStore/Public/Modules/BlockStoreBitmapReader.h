// The sector bitmap reader interface that VhdTools' disk difference object
// takes (declared here, with the object, by BlockStore, which loads VhdTools by
// name) and its callers implement: which sectors of a disk an image (or a
// range of sessions) holds.
#pragma once

#include <cstdint>

#include "WinTypes.h"

#pragma GCC visibility push(default)

namespace VhdTools {

// The head of the buffer GetBitmap fills (the image readers' sector bitmap
// record): the first sector of the delivered bits (a multiple of 8) and the
// number of sectors delivered, then the bitmap bytes. The caller allocates
// its data capacity plus these 16 bytes. In a byte, the most significant bit
// stands for the lowest of its eight sectors.
struct SectorBitmapHead {
    uint64_t FirstSector;
    uint64_t SectorCount;
};
static_assert(sizeof(SectorBitmapHead) == 16);

// Operations in slot order; released through Release, never deleted.
class IDiskBmpReader {
public:
    // Destroys the reader; 0.
    virtual DWORD Release() = 0;
    // Fills buffer (a SectorBitmapHead followed by cbData bytes) from the
    // sector startSector rounded down to a multiple of 8.
    virtual DWORD GetBitmap(int64_t startSector, uint32_t cbData, void* buffer) = 0;
    virtual DWORD GetTotalSectors(int64_t* total) = 0;

protected:
    ~IDiskBmpReader() = default;
};

}  // namespace VhdTools

#pragma GCC visibility pop
