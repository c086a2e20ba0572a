// The read access to one session disk (IQxVHD) in either image format, as a
// session's OpenVHD and the OpenVHD export hand it out.
#pragma once

#include <memory>
#include <string>

#include "IEventMessage.h"
#include "IQxVHD.h"
#include "Store/BlockStoreBase.h"
#include "WinTypes.h"

// The sector count of a disk of bytes in 32 bits: TRUE and *count, or FALSE
// (count untouched) for a disk of 2 TiB or more, whose count does not fit.
BOOL SectorCount32(ULONGLONG bytes, DWORD* count);

class CDiskReader;  // the open disk image behind a CQxVHD (QxVHD.cpp)

class CQxVHD final : public IQxVHD {
public:
    // Opens a session disk image for reading: the native image when the file
    // starts with "ZQ.VDISK", else Microsoft VHD. 0 and *out (released through
    // Release), or an error code.
    static DWORD Open(const std::wstring& path, const BYTE* encryption, DWORD flags, IEventMessage* context,
                      CQxVHD** out);

    IBlockStoreErrorDesc* GetErrorDesc() override;
    BOOL Release() override;
    BOOL Read(void* buffer, DWORD length, DWORD* read) override;
    BOOL Seek(LONGLONG offset, ULONGLONG* newPosition, DWORD origin) override;
    BOOL Sort(DWORD* sectors, DWORD count) override;
    BOOL GetSectorCount(DWORD* count) override;
    BOOL MarkOwnSectors(DWORD* sectors, DWORD count) override;
    BOOL GetDiskBitMap(ULONGLONG offset, VHD_DISK_BITMAP** bitmap) override;
    BOOL FreeBuffer(VHD_DISK_BITMAP* bitmap) override;
    BOOL GetSectorCount64(ULONGLONG* count) override;
    DWORD LastError() const { return m_dwLastError; }

private:
    CQxVHD();
    ~CQxVHD() override;
    BOOL Result(DWORD code);

    std::unique_ptr<CDiskReader> m_reader;
    DWORD m_dwLastError = 0;
};
