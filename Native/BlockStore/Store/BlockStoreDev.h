// The storage device object of a backup destination (IBlockStoreDev) and the
// read access to one session disk (IQxVHD). The device object holds only the
// destination root and its last error; each operation forwards to the code
// that does the work. Slot order of both interfaces is fixed: callers bind
// them at run time.
#pragma once

#include <memory>
#include <string>

#include "Store/BlockStoreBase.h"
#include "Store/SessionEntries.h"
#include "WinTypes.h"

class IEventMessage;  // the job's activity-log context
class IMergeCallback;

class IBlockStoreDev : public IBlockStoreBase {
public:
    // TRUE when a new session was made (the library's NewSession returned 0).
    virtual BOOL NewSession(IQxSession** session, const BYTE* encryption, IEventMessage* context) = 0;
    virtual BOOL OpenSession(DWORD number, IQxSession** session, const BYTE* encryption) = 0;
    virtual BOOL OpenSessionEx(DWORD number, IQxSession** session, const BYTE* encryption,
                               IEventMessage* context) = 0;
    // *session = FindSessNumOfParentDisk's result in every case; TRUE when it
    // is neither 0 nor 0xFFFFFFFF.
    virtual BOOL FindSessNumOfParentDisk(DWORD disk, DWORD* session) = 0;
    // TRUE when GetVDiskName returned 0 (the path fits in size characters).
    virtual BOOL GetVDiskName(DWORD number, DWORD disk, wchar_t* buffer, INT size) = 0;
    virtual BOOL EnumSessions(IQxSessionEnumerator** enumerator) = 0;
    virtual BOOL PurgeSession(DWORD number, IMergeCallback* callback, IEventMessage* context) = 0;
    virtual BOOL ContinueFailedPurge(IMergeCallback* callback) = 0;
    virtual BOOL DeleteSession(DWORD number) = 0;
    virtual BOOL NewSession2(const wchar_t* domain, const wchar_t* user, const wchar_t* password,
                             IQxSession** session, const BYTE* encryption, DWORD diskFormat) = 0;
    virtual BOOL Merge(INT type, DWORD first, DWORD last, IMergeCallback* callback, IEventMessage* context) = 0;
    // 0 or an error code (not a BOOL): 87 without size; 234 and *size = 16384
    // when the buffer is missing or smaller.
    virtual DWORD GetSessionDiskHeader(BYTE* buffer, DWORD* size, DWORD number, DWORD* count) = 0;
    virtual BOOL PurgeSessionEx(DWORD method, DWORD start, DWORD end, IMergeCallback* callback,
                                IEventMessage* context) = 0;
    // Non-zero when the session does not show as finished (returned unchanged).
    virtual DWORD CheckSessionFailure_Use_BackupInfoXmlFile(DWORD number) = 0;
    virtual ~IBlockStoreDev() = default;
};

class CBlockStoreDev final : public IBlockStoreDev {
public:
    // root as given, with a backslash appended when not empty and not ending in one.
    explicit CBlockStoreDev(const std::wstring& root);
    // A new device object, null when out of memory (never throws).
    static CBlockStoreDev* New(const wchar_t* root);

    IBlockStoreErrorDesc* GetErrorDesc() override;
    BOOL Release() override;
    BOOL NewSession(IQxSession** session, const BYTE* encryption, IEventMessage* context) override;
    BOOL OpenSession(DWORD number, IQxSession** session, const BYTE* encryption) override;
    BOOL OpenSessionEx(DWORD number, IQxSession** session, const BYTE* encryption, IEventMessage* context) override;
    BOOL FindSessNumOfParentDisk(DWORD disk, DWORD* session) override;
    BOOL GetVDiskName(DWORD number, DWORD disk, wchar_t* buffer, INT size) override;
    BOOL EnumSessions(IQxSessionEnumerator** enumerator) override;
    BOOL PurgeSession(DWORD number, IMergeCallback* callback, IEventMessage* context) override;
    BOOL ContinueFailedPurge(IMergeCallback* callback) override;
    BOOL DeleteSession(DWORD number) override;
    BOOL NewSession2(const wchar_t* domain, const wchar_t* user, const wchar_t* password, IQxSession** session,
                     const BYTE* encryption, DWORD diskFormat) override;
    BOOL Merge(INT type, DWORD first, DWORD last, IMergeCallback* callback, IEventMessage* context) override;
    DWORD GetSessionDiskHeader(BYTE* buffer, DWORD* size, DWORD number, DWORD* count) override;
    BOOL PurgeSessionEx(DWORD method, DWORD start, DWORD end, IMergeCallback* callback,
                        IEventMessage* context) override;
    DWORD CheckSessionFailure_Use_BackupInfoXmlFile(DWORD number) override;

    const std::wstring& Root() const { return m_strRoot; }
    DWORD LastError() const { return m_dwLastError; }

private:
    ~CBlockStoreDev() override = default;
    BOOL NotBuilt(const char* function);

    std::wstring m_strRoot;
    DWORD m_dwLastError = 0;
};

// The disk bitmap of IQxVHD::GetDiskBitMap (Vhd/VirtualHardDisk.h).
struct VHD_DISK_BITMAP;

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

// The sector count of a disk of bytes in 32 bits: TRUE and *count, or FALSE
// (count untouched) for a disk of 2 TiB or more, whose count does not fit.
BOOL SectorCount32(ULONGLONG bytes, DWORD* count);

class CDiskReader;  // the open disk image behind a CQxVHD (Store/BlockStoreDev.cpp)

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
