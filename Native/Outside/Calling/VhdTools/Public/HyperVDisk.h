// A converted Hyper-V disk file opened for sector reads and writes: a fixed
// VHD (its data followed by the 512-byte footer "conectix") or a raw disk
// image. Sectors are 512 bytes; nothing is read or written past the disk's
// data (a fixed VHD's footer is never touched).
#pragma once

#include <cstdint>

#include "BlockStoreTypes.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)

// DISK_GEOMETRY is the engine's (MediaType 12: fixed media).

class IVDiskHyperV {
public:
    // Closes the disk and destroys the object.
    virtual void Release() = 0;
    // A fixed VHD: the footer's CHS geometry; a raw image: 255 heads and 63
    // sectors per track over its size.
    virtual DWORD GetDiskGeometry(DISK_GEOMETRY* geometry) = 0;
    // count sectors from first; *done the sectors moved. ERROR_SECTOR_NOT_FOUND
    // (27) for a range past the disk's end.
    virtual DWORD ReadSectors(void* buffer, DWORD count, DWORD* done, uint64_t first) = 0;
    virtual DWORD WriteSectors(const void* buffer, DWORD count, DWORD* done, uint64_t first) = 0;

protected:
    virtual ~IVDiskHyperV() = default;
};

extern "C" {

// Opens a disk file (flags 0). 0 with *disk; the open's error;
// ERROR_NOT_SUPPORTED for a dynamic or differencing VHD.
DWORD OpenVDisk_HyperV(const wchar_t* path, DWORD flags, IVDiskHyperV** disk);

}  // extern "C"

#pragma GCC visibility pop
