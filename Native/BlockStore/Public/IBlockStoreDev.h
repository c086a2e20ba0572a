// The storage device object of a backup destination (IBlockStoreDev), made by
// CreateDevObject or IUIBlockStore::CreateDevObject and freed through its
// Release: it opens, creates, enumerates, merges, purges and deletes the
// sessions of one destination root.
#pragma once

#include "IBlockStoreBase.h"
#include "IEventMessage.h"
#include "IQxSession.h"
#include "WinTypes.h"

// The caller's merge callback: implemented outside the library and passed to
// the merge and purge operations.
class IMergeCallback;

#pragma GCC visibility push(default)

class IBlockStoreDev : public IBlockStoreBase {
public:
    // TRUE when a new session was made (the library's NewSession returned 0).
    virtual BOOL NewSession(IQxSession** session, const BYTE* encryption, IEventMessage* context) = 0;
    virtual BOOL OpenSession(DWORD number, IQxSession** session, const BYTE* encryption) = 0;
    virtual BOOL OpenSessionEx(DWORD number, IQxSession** session, const BYTE* encryption, IEventMessage* context) = 0;
    // *session = FindSessNumOfParentDisk's result in every case; TRUE when it
    // is neither 0 nor 0xFFFFFFFF.
    virtual BOOL FindSessNumOfParentDisk(DWORD disk, DWORD* session) = 0;
    // TRUE when GetVDiskName returned 0 (the path fits in size characters).
    virtual BOOL GetVDiskName(DWORD number, DWORD disk, wchar_t* buffer, INT size) = 0;
    virtual BOOL EnumSessions(IQxSessionEnumerator** enumerator) = 0;
    virtual BOOL PurgeSession(DWORD number, IMergeCallback* callback, IEventMessage* context) = 0;
    virtual BOOL ContinueFailedPurge(IMergeCallback* callback) = 0;
    virtual BOOL DeleteSession(DWORD number) = 0;
    virtual BOOL NewSession2(const wchar_t* domain, const wchar_t* user, const wchar_t* password, IQxSession** session,
                             const BYTE* encryption, DWORD diskFormat) = 0;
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

#pragma GCC visibility pop
