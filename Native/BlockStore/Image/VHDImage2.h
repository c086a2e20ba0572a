// The native kind of the disk image object (Vhd/DiskImage.h): one native image
// file ("ZQ.VDISK"), whose own index covers its whole chain, over a
// CDynamicVHD2. Open keeps the file's times and Close puts them back.
// Merge hands both arguments to the native image's merge.
//
// OpenVDisk opens a disk file by its first bytes: the native kind for the
// native magic, else the VHD kind.
#pragma once

#include <memory>
#include <string>

#include "BlockIo/EncryptPro.h"
#include "Time.h"
#include "Vhd/DiskImage.h"

class CDynamicVHD2;

class CVHDImage2 : public CDiskImage {
public:
    CVHDImage2();
    ~CVHDImage2() override;

    BOOL Create(const wchar_t* path, const IMAGE_CREATE_REQUEST* request, DWORD mode, DWORD compressLevel,
                const wchar_t* openPath) override;
    BOOL Close() override;
    BOOL Seek(LONGLONG offset, ULONGLONG* newPosition, DWORD method) override;
    BOOL Read(void* buffer, DWORD bytes, DWORD* bytesRead) override;
    BOOL Write(const void* buffer, DWORD bytes, DWORD* bytesWritten) override;
    BOOL GetGeometry(DISK_GEOMETRY* geometry) override;
    BOOL GetSize(ULONGLONG* size) const override;
    BOOL Merge(ULONGLONG value, IMergeCallback* callback) override;
    BOOL SortSectors(DWORD* sectors, DWORD count) override;
    BOOL QuerySectorsInTop(DWORD* sectors, DWORD count) override;
    BOOL GetFooter(void*, DWORD) override { return TRUE; }
    // Keeps the record for the next Create; null clears its encryption type (FALSE).
    BOOL SetVHDEncInfo(const ENC_INFO* info) override;
    void SetCreateTag(DWORD) override {}
    BOOL GetUsedSize(ULONGLONG* size) override;
    DWORD GetErrorCode() const override { return m_ulErrorCode; }
    void SetPreAllocSize(ULONGLONG bytes) override;
    void SetActivityLog(IEventMessage* log) override;
    BOOL SetMaxWriteThroughput(ULONGLONG bytesPerSecond) override;
    DWORD GetDiskBitMap(ULONGLONG offset, VHD_DISK_BITMAP** bitmap) override;
    // The open flag handed to the native image (the purge sets 1: raw merge).
    void SetOpenFlag(DWORD flag) { m_ulOpenFlag = flag; }
    CDynamicVHD2* GetDisk() const { return m_disk.get(); }

private:
    BOOL Fail(DWORD code) {
        m_ulErrorCode = code;
        return FALSE;
    }
    BOOL Forward(DWORD code) {
        m_ulErrorCode = code;
        return code == 0;
    }

    DWORD m_ulErrorCode = 0;
    std::unique_ptr<CDynamicVHD2> m_disk;
    DISK_GEOMETRY m_geometry{};
    ULONGLONG m_ullSize = 0;
    FILETIME m_ftCreation{};
    FILETIME m_ftLastWrite{};
    std::wstring m_strPath;
    ENC_INFO m_encInfo{};
    DWORD m_ulOpenFlag = 0;
    ULONGLONG m_ullPreAllocSize = 0;
    IEventMessage* m_pActivityLog = nullptr;  // not owned
};

// Opens a disk file with its chain: CVHDImage2 when the file begins with the
// native magic (open flag set when openFlag is non-zero), else CVHDImage. The
// image, or null with *error set (never 0 after a failure).
CDiskImage* OpenVDisk(const std::wstring& path, DWORD* error, const ENC_INFO* encryption, DWORD openFlag,
                      const wchar_t* openPath, ULONGLONG preAllocSize, IEventMessage* activityLog);
// Closes and frees an image that OpenVDisk made.
void ReleaseVDisk(CDiskImage* image);
