// The disk difference object of VhdTools: which sectors of a session disk
// changed against an older state of the same disk, and the newest data of
// those sectors. The disk is a chain of session disk files (native images or
// VHDs, each naming its parent); "changed" is what the files between the
// current disk and the older state hold themselves, or what a sector bitmap
// reader says.
#pragma once

#include <cstdint>

#include "BlockStoreBitmapReader.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)

namespace VhdTools {

// Operations in slot order; released through Release, never deleted.
class IVDiskDiff {
public:
    // Destroys the object.
    virtual void Release() = 0;
    // byteCount bytes of bits from startSector (rounded down to a multiple of
    // 8) behind a SectorBitmapHead; one bit per sector, least significant bit
    // of each byte first, 1 = changed; cut at the disk's end. 0 or the code.
    virtual DWORD GetBitmap(uint64_t startSector, uint32_t byteCount, void* buffer) = 0;
    // The disk's size as sector count ...
    virtual DWORD GetSectorCount(uint64_t* count) = 0;
    // ... times sector size (512).
    virtual DWORD GetSectorSize(uint32_t* size) = 0;
    // Positions the reader at sector; *position its byte offset. 0 or the code.
    virtual uint64_t Seek(uint64_t sector, uint64_t* position, DWORD method) = 0;
    // count sectors from sector as the current disk shows them (changed or
    // not), cut at the disk's end; *read the sectors delivered.
    virtual uint64_t Read(void* buffer, uint32_t count, uint32_t* read, uint64_t sector) = 0;

protected:
    ~IVDiskDiff() = default;
};

}  // namespace VhdTools

extern "C" {

// The sectors the chain of currentPath holds in its files newer than
// parentPath (the whole used disk when parentPath is null or empty).
// encryption: the disks' 64-byte encryption record or null. 0 and *diff;
// 0x80070057 for a null current path or out pointer; ERROR_NOT_FOUND when
// parentPath is not a parent of currentPath; else the open's code.
DWORD CreateVDiskDiffEx(const wchar_t* parentPath, const wchar_t* currentPath, const BYTE* encryption,
                        VhdTools::IVDiskDiff** diff);
// The sectors a bitmap reader names (incremental sessions merged into a full
// one), read from the chain of endPath.
DWORD GetIncDisksFromFull(const wchar_t* endPath, VhdTools::IDiskBmpReader* bitmap, const BYTE* encryption,
                          VhdTools::IVDiskDiff** diff);
// The sectors the bitmap reader names together with those the files of
// endPath's chain newer than fullPath hold, read from endPath's chain.
DWORD GetIncDisks_MixMode(const wchar_t* fullPath, VhdTools::IDiskBmpReader* bitmap, const wchar_t* endPath,
                          const BYTE* encryption, VhdTools::IVDiskDiff** diff);

}  // extern "C"

// The entry points as callers bind them by name.
using PFN_CreateVDiskDiffEx = decltype(&CreateVDiskDiffEx);
using PFN_GetIncDisksFromFull = decltype(&GetIncDisksFromFull);
using PFN_GetIncDisks_MixMode = decltype(&GetIncDisks_MixMode);

#pragma GCC visibility pop
