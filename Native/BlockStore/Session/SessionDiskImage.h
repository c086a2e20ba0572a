// The disk image objects the backup write stream drives: one interface over
// the native image (CDynamicVHD2, "disk%010u.Nox" layout) and the Microsoft
// VHD chain (CVHDImage), so that the stream parser does not care which of the
// two a disk is written in.
//
// This is the session store's own small bridge: it offers exactly what the
// write stream uses (create, position, write, size, close and the settings
// handed on from the session), nothing of the merge.
//
// Lifecycle: make one with NewSessionDiskImage; hand it the settings; Create;
// Seek / Write ...; Close; delete. The destructor closes an image that is
// still open (its result is lost: owners call Close). One thread at a time.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "BlockIo/EncryptPro.h"
#include "Vhd/VhdFormat.h"
#include "WinTypes.h"

class IEventMessage;

// What the create command gives a new disk.
struct SESSION_DISK_PARAMS {
    DISK_GEOMETRY Geometry;
    ULONGLONG DiskSize;
    std::wstring ParentPath;  // empty for a disk without parent
    DWORD CompressLevel;
};

class CSessionDiskImage {
public:
    virtual ~CSessionDiskImage() = default;
    CSessionDiskImage(const CSessionDiskImage&) = delete;
    CSessionDiskImage& operator=(const CSessionDiskImage&) = delete;

    // Creates a new image file at path (never opens an existing one). FALSE
    // with GetErrorCode() on failure; nothing is left behind then.
    virtual BOOL Create(const std::wstring& path, const SESSION_DISK_PARAMS& params) = 0;
    // Writes out and finalises the image and closes it. FALSE with the code on
    // failure. A second call does nothing and returns TRUE.
    virtual BOOL Close() = 0;
    // method 0 from the start, 1 from the current position, 2 from the end.
    virtual BOOL Seek(LONGLONG distance, ULONGLONG* newPosition, DWORD method) = 0;
    // Writes length bytes (a multiple of 512) at the position, which advances.
    // FALSE with the code when not all of them were written.
    virtual BOOL Write(const void* buffer, DWORD length, DWORD* written) = 0;
    virtual BOOL GetSize(ULONGLONG* size) const = 0;

    // Settings handed on from the session; each may come before Create.
    virtual void SetEncryptInfo(const ENC_INFO& info) = 0;
    virtual void SetBackupDataSize(ULONGLONG bytes) = 0;
    virtual void SetActivityLog(IEventMessage* log) = 0;
    virtual BOOL SetMaxWriteThroughput(ULONGLONG bytesPerSecond) = 0;
    void SetDiskFormat(DWORD format) { m_ulDiskFormat = format; }

    // Bytes written through Write so far. Read by other threads without a
    // lock: one aligned 64-bit store per write.
    ULONGLONG GetWrittenBytes() const { return m_ullWritten.load(std::memory_order_relaxed); }
    DWORD GetErrorCode() const { return m_ulErrorCode; }
    // The code for a failure that reported none of its own.
    void SetErrorCode(DWORD code) { m_ulErrorCode = code; }
    // True for the native image object.
    virtual bool IsNative() const = 0;
    // Whether the open image writes through the host's cache: its writes
    // return once their bytes are copied, rather than once they are on the disk.
    virtual bool WritesThroughCache() const = 0;

protected:
    CSessionDiskImage() = default;
    BOOL Fail(DWORD code) {
        m_ulErrorCode = code ? code : 0xFFFFFFFFu;
        return FALSE;
    }
    // The end of a write of length bytes of which done were written: done
    // counted and handed back; a failed image call (its code) or a short
    // write fails the call.
    BOOL EndWrite(DWORD length, DWORD done, DWORD* written, bool ok, DWORD code) {
        if (written) *written = done;
        m_ullWritten.fetch_add(done, std::memory_order_relaxed);
        if (!ok) return Fail(code);
        return done == length ? TRUE : Fail(0);
    }

    std::atomic<ULONGLONG> m_ullWritten{0};
    DWORD m_ulErrorCode = 0;
    DWORD m_ulDiskFormat = 0;
};

// The native image object when native is true, else the Microsoft VHD one.
// Null when memory runs out.
std::unique_ptr<CSessionDiskImage> NewSessionDiskImage(bool native);
