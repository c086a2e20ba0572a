// The storage device object: each operation forwards to the code that does
// the work.
#include "Device/BlockStoreDev.h"

#include <new>

#include "BlockStoreExports.h"
#include "Config/StorageConfiguration.h"
#include "Errors.h"
#include "Log/LogStream.h"
#include "SessionMerge/MergeHelper.h"
#include "SessionMerge/MergeUtility.h"
#include "Session/SessionEnumerators.h"
#include "Session/SessionExports.h"

namespace {

constexpr DWORD kDiskHeaderBytes = 16384;

}  // namespace

// ---- CBlockStoreDev ---------------------------------------------------------------------

CBlockStoreDev::CBlockStoreDev(const std::wstring& root) : m_strRoot(root) {
    if (!m_strRoot.empty() && m_strRoot.back() != L'\\') m_strRoot += L'\\';
}

CBlockStoreDev* CBlockStoreDev::New(const wchar_t* root) {
    try {
        return new (std::nothrow) CBlockStoreDev(root ? root : L"");
    } catch (...) {
        return nullptr;
    }
}

IBlockStoreErrorDesc* CBlockStoreDev::GetErrorDesc() { return CBlockStoreErrorDesc::New(m_dwLastError); }

BOOL CBlockStoreDev::Release() {
    delete this;
    return TRUE;
}

BOOL CBlockStoreDev::NotBuilt(const char* function) {
    CLogStream(function, __LINE__, ERROR_CALL_NOT_IMPLEMENTED, 2) << function << ": not available in this build.";
    m_dwLastError = ERROR_CALL_NOT_IMPLEMENTED;
    return FALSE;
}

BOOL CBlockStoreDev::NewSession(IQxSession** session, const BYTE* encryption, IEventMessage*) {
    return ::NewSession(m_strRoot.c_str(), session, encryption, 0) == 0;
}

BOOL CBlockStoreDev::OpenSession(DWORD number, IQxSession** session, const BYTE* encryption) {
    return OpenSessionEx(number, session, encryption, nullptr);
}

BOOL CBlockStoreDev::OpenSessionEx(DWORD number, IQxSession** session, const BYTE* encryption,
                                   IEventMessage* context) {
    return ::OpenSession2(m_strRoot.c_str(), number, session, encryption, context) == 0;
}

BOOL CBlockStoreDev::FindSessNumOfParentDisk(DWORD disk, DWORD* session) {
    const DWORD found = ::FindSessNumOfParentDisk(m_strRoot.c_str(), disk);
    if (session) *session = found;
    return found != 0 && found != 0xFFFFFFFF;
}

BOOL CBlockStoreDev::GetVDiskName(DWORD number, DWORD disk, wchar_t* buffer, INT size) {
    return ::GetVDiskName(m_strRoot.c_str(), number, disk, buffer, size) == 0;
}

BOOL CBlockStoreDev::EnumSessions(IQxSessionEnumerator** enumerator) {
    if (!enumerator) return FALSE;
    *enumerator = nullptr;
    if (!::CreateSessionEnumerator(m_strRoot, enumerator)) {
        CLogStream(__FUNCTION__, __LINE__, 0, 2) << "CBlockStoreDev::EnumSessions: allocate CQxSessionEnumerator failed.";
        return FALSE;
    }
    return TRUE;
}

BOOL CBlockStoreDev::NewSession2(const wchar_t* domain, const wchar_t* user, const wchar_t* password,
                                 IQxSession** session, const BYTE* encryption, DWORD diskFormat) {
    return ::NewSession2(m_strRoot.c_str(), domain, user, password, session, encryption, diskFormat) == 0;
}

// The purges and the finished-session test belong to the purge engine, which
// this build does not carry yet.
BOOL CBlockStoreDev::PurgeSession(DWORD, IMergeCallback*, IEventMessage*) { return NotBuilt(__FUNCTION__); }
BOOL CBlockStoreDev::ContinueFailedPurge(IMergeCallback*) { return NotBuilt(__FUNCTION__); }
BOOL CBlockStoreDev::DeleteSession(DWORD) { return NotBuilt(__FUNCTION__); }

BOOL CBlockStoreDev::Merge(INT type, DWORD first, DWORD last, IMergeCallback* callback, IEventMessage* context) {
    try {
        m_dwLastError = MergeSessions(m_strRoot, first, last, callback, context, static_cast<DWORD>(type));
    } catch (const std::bad_alloc&) {
        m_dwLastError = ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        m_dwLastError = 0xFFFFFFFFu;
    }
    return m_dwLastError == 0;
}
BOOL CBlockStoreDev::PurgeSessionEx(DWORD, DWORD, DWORD, IMergeCallback*, IEventMessage*) {
    CConfiguration::Load();
    return NotBuilt(__FUNCTION__);
}

DWORD CBlockStoreDev::CheckSessionFailure_Use_BackupInfoXmlFile(DWORD) {
    // Without the information-file test a session cannot be shown finished.
    NotBuilt(__FUNCTION__);
    return 1;
}

DWORD CBlockStoreDev::GetSessionDiskHeader(BYTE* buffer, DWORD* size, DWORD session, DWORD* count) {
    if (!size) return m_dwLastError = static_cast<DWORD>(E_INVALIDARG);
    if (!buffer || *size < kDiskHeaderBytes) {
        *size = kDiskHeaderBytes;
        return m_dwLastError = ERROR_MORE_DATA;
    }
    try {
        std::wstring dest, folder;
        DWORD rc = FindSessionPaths(m_strRoot, session, FALSE, dest, folder);
        if (rc) rc = FindSessionPaths(m_strRoot, session, TRUE, dest, folder);
        if (rc) return m_dwLastError = rc;
        std::vector<BYTE> header(kDiskHeaderBytes, 0);
        rc = CUtitily::GetDiskHeader(header.data(), folder, count);
        if (rc) return m_dwLastError = rc;
        std::memcpy(buffer, header.data(), kDiskHeaderBytes);
        return 0;
    } catch (const std::bad_alloc&) {
        return m_dwLastError = ERROR_NOT_ENOUGH_MEMORY;
    }
}

extern "C" DWORD CreateDevObject(const wchar_t* root, IBlockStoreDev** out) {
    try {
        if (!out) return 1;
        CBlockStoreDev* dev = CBlockStoreDev::New(root ? root : L"");
        if (!dev) {
            CLogStream(__FUNCTION__, __LINE__, 0, 2) << "CreateDevObject: new CBlockStoreDev failed.";
            return 1;
        }
        *out = dev;
        return 0;
    } catch (...) {
        return 1;
    }
}
