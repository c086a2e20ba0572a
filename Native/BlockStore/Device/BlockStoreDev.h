// The storage device object of a backup destination (IBlockStoreDev). It
// holds only the destination root and its last error; each operation forwards
// to the code that does the work.
#pragma once

#include <string>

#include "IBlockStoreDev.h"
#include "Store/BlockStoreBase.h"
#include "WinTypes.h"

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

    std::wstring m_strRoot;
    DWORD m_dwLastError = 0;
};
