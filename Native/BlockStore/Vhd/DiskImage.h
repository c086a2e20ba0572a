// The disk image object: one disk of a session as the storage engine sees it,
// a file on the destination that may stand on a chain of older files. Two
// classes implement it: CVHDImage over a Microsoft VHD chain (Vhd/VHDImage.h)
// and CVHDImage2 over one native image (Image/VHDImage2.h), whose own index
// covers its chain.
//
// Lifecycle: made empty; setters (pre-allocation size, activity log, for
// native images the encryption record and the open flag); Create; operations;
// Close (may be called more than once); destroyed (which closes). After Merge
// the image is closed. Every operation answers TRUE or FALSE and leaves its
// code in GetErrorCode(), except GetDiskBitMap (returns the code), the getters
// and the setters. One thread at a time.
#pragma once

#include "Vhd/VirtualHardDisk.h"
#include "WinTypes.h"

class IEventMessage;
class IMergeCallback;
struct IMAGE_CREATE_REQUEST;
struct ENC_INFO;

// Codes of the image objects.
constexpr DWORD DISK_IMAGE_ERR_CHECKSUM = 0xF0000001;
constexpr DWORD DISK_IMAGE_ERR_FOOTER = 0xF000000A;
constexpr DWORD DISK_IMAGE_ERR_ARGUMENT = 0xF000000B;
constexpr DWORD DISK_IMAGE_ERR_DISK_TYPE = 0xF000000C;
constexpr DWORD DISK_IMAGE_ERR_NO_DISK = 0xF0000014;

class CDiskImage {
public:
    virtual ~CDiskImage() = default;
    CDiskImage(const CDiskImage&) = delete;
    CDiskImage& operator=(const CDiskImage&) = delete;

    // mode 1 creates from request; any other mode opens the existing file
    // (the system passes 3). The compression level and open path reach only
    // the native image.
    virtual BOOL Create(const wchar_t* path, const IMAGE_CREATE_REQUEST* request, DWORD mode, DWORD compressLevel,
                        const wchar_t* openPath) = 0;
    virtual BOOL Close() = 0;
    virtual BOOL Seek(LONGLONG offset, ULONGLONG* newPosition, DWORD method) = 0;
    virtual BOOL Read(void* buffer, DWORD bytes, DWORD* bytesRead) = 0;
    virtual BOOL Write(const void* buffer, DWORD bytes, DWORD* bytesWritten) = 0;
    virtual BOOL GetGeometry(DISK_GEOMETRY* geometry) = 0;
    virtual BOOL GetSize(ULONGLONG* size) const = 0;
    // Folds this (child) image into its parent so that the parent's file,
    // under this image's name, shows what this image showed. The image is
    // closed afterwards.
    virtual BOOL Merge(ULONGLONG value, IMergeCallback* callback) = 0;
    virtual BOOL SortSectors(DWORD* sectors, DWORD count) = 0;
    virtual BOOL QuerySectorsInTop(DWORD* sectors, DWORD count) = 0;
    virtual BOOL GetFooter(void* buffer, DWORD size) = 0;
    virtual BOOL SetVHDEncInfo(const ENC_INFO* info) = 0;
    virtual void SetCreateTag(DWORD tag) = 0;
    virtual BOOL GetUsedSize(ULONGLONG* size) = 0;
    virtual DWORD GetErrorCode() const = 0;
    virtual void SetPreAllocSize(ULONGLONG bytes) = 0;
    virtual void SetActivityLog(IEventMessage* log) = 0;
    virtual BOOL SetMaxWriteThroughput(ULONGLONG bytesPerSecond) = 0;
    virtual DWORD GetDiskBitMap(ULONGLONG offset, VHD_DISK_BITMAP** bitmap) = 0;

protected:
    CDiskImage() = default;
};
