// The Microsoft VHD access object that CreateVHDObject hands out: one VHD
// file (a dynamic disk, or a differencing disk over its parents). One thread
// at a time.
#pragma once

#include "BlockStoreTypes.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)

class CVHDObject {
public:
    // mode 1 creates a new file (a dynamic disk, or a differencing disk when
    // parentPath is given); any other mode opens an existing one. TRUE or FALSE.
    virtual BOOL Create(const wchar_t* path, const DISK_GEOMETRY* geometry, ULONGLONG size, const wchar_t* parentPath,
                        DWORD mode) = 0;
    virtual BOOL Close() = 0;
    virtual BOOL Seek(LONGLONG offset, ULONGLONG* newPosition, DWORD origin) = 0;
    virtual BOOL Read(void* buffer, DWORD length, DWORD* read) = 0;
    virtual BOOL Write(const void* buffer, DWORD length, DWORD* written) = 0;
    // The geometry recorded in the open disk's footer (512-byte sectors).
    virtual BOOL GetGeometry(DISK_GEOMETRY* geometry) = 0;
    virtual BOOL GetSize(ULONGLONG* size) = 0;
    // Closes nothing: frees the object (call Close first).
    virtual void Destroy() = 0;

protected:
    ~CVHDObject() = default;
};

#pragma GCC visibility pop
