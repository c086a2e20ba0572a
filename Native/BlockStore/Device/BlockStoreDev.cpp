// The storage device object: each operation forwards to the code that does
// the work.
#include "Device/BlockStoreDev.h"

#include <new>

#include "BlockStoreExports.h"
#include "Config/StorageConfiguration.h"
#include "Errors.h"
#include "Log/LogStream.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/DebugHooks.h"
#include "Helpers/StorePaths.h"
#include "Helpers/SessionLayout.h"
#include "Purge/MergeMark.h"
#include "Purge/PurgeByPhases.h"
#include "Purge/PurgeSession.h"
#include "Session/BLISession.h"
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

BOOL CBlockStoreDev::NewSession(IQxSession** session, const BYTE* encryption, IEventMessage*) {
    return ::NewSession(m_strRoot.c_str(), session, encryption, 0) == 0;
}

BOOL CBlockStoreDev::OpenSession(DWORD number, IQxSession** session, const BYTE* encryption) {
    return OpenSessionEx(number, session, encryption, nullptr);
}

BOOL CBlockStoreDev::OpenSessionEx(DWORD number, IQxSession** session, const BYTE* encryption, IEventMessage* context) {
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
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "CBlockStoreDev::EnumSessions: allocate CQxSessionEnumerator failed.";
        return FALSE;
    }
    return TRUE;
}

BOOL CBlockStoreDev::NewSession2(const wchar_t* domain, const wchar_t* user, const wchar_t* password,
                                 IQxSession** session, const BYTE* encryption, DWORD diskFormat) {
    return ::NewSession2(m_strRoot.c_str(), domain, user, password, session, encryption, diskFormat) == 0;
}

// ---- Purges ----------------------------------------------------------------------------------

BOOL CBlockStoreDev::PurgeSession(DWORD session, IMergeCallback* callback, IEventMessage* context) {
    try {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "Start purge session [" << m_strRoot << ", " << session << "]";
        std::wstring folder;
        if (!BLIHelper::GetSessionFolder(m_strRoot, session, folder, FALSE)) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
                << "CBlockStoreDev::PurgeSession: BLIHelper::GetSessionFolder[" << m_strRoot << "," << session
                << " failed.";
            return FALSE;
        }
        // The destination of the chain that holds the session: two levels up.
        std::wstring dest = WithoutSeparator(folder);
        for (int i = 0; i < 2; ++i) {
            const size_t at = dest.rfind(L'\\');
            if (at != std::wstring::npos) dest.resize(at);
        }
        CallDebugHook(12);
        m_dwLastError = BLIPurgeOneSession(dest, session);
        if (m_dwLastError) {
            CLogStream(__FUNCTION__, __LINE__, m_dwLastError, kLogInfo)
                << "CBlockStoreDev::PurgeSession"
                << ":BLIPurgeOneSession[" << dest << "," << session << "] failed.";
            CallDebugHook(13);
            return FALSE;
        }
        CallDebugHook(0);
        m_dwLastError = BLIPurgeSessions(dest, 0, callback, context);
        CallDebugHook(13);
        if (m_dwLastError == 0) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "End purge session";
            return TRUE;
        }
        CLogStream(__FUNCTION__, __LINE__, m_dwLastError, kLogInfo)
            << "CBlockStoreDev::PurgeSession: BLIPurgeSessions[" << dest << "] failed.";
        return FALSE;
    } catch (const std::bad_alloc&) {
        m_dwLastError = ERROR_NOT_ENOUGH_MEMORY;
        return FALSE;
    } catch (...) {
        m_dwLastError = 0xFFFFFFFFu;
        return FALSE;
    }
}

BOOL CBlockStoreDev::ContinueFailedPurge(IMergeCallback* callback) {
    try {
        if (!CUtitily::IsVHDMerging(m_strRoot)) {
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
                << "Unable to find VHD format session under merging. Consider all compression format session. Skip "
                   "continue failed merge.";
            return TRUE;
        }
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "Start continue failed purge session for compression format session.";
        m_dwLastError = BLIPurgeSessions(m_strRoot, 1, callback, nullptr);
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
            << "End continue failed purge session, Error code:" << m_dwLastError;
        return m_dwLastError == 0;
    } catch (...) {
        m_dwLastError = 0xFFFFFFFFu;
        return FALSE;
    }
}

BOOL CBlockStoreDev::DeleteSession(DWORD session) {
    try {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Start delete session";
        m_dwLastError = CBLISession::PurgePhase2(m_strRoot, session, 1);
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "End delete session, Error code:" << m_dwLastError;
        return m_dwLastError == 0;
    } catch (...) {
        m_dwLastError = 0xFFFFFFFFu;
        return FALSE;
    }
}

BOOL CBlockStoreDev::Merge(INT type, DWORD first, DWORD last, IMergeCallback* callback, IEventMessage* context) {
    try {
        // A merge keeps off a destination whose purge transaction is unfinished:
        // both would take the same sessions out of the index.
        std::vector<std::wstring> chain;
        BLIHelper::GetAllBackupDestinations(m_strRoot, chain);
        for (const std::wstring& dest : chain) {
            std::wstring mark;
            if (GetCheckPointMarkPath(dest, mark) && MergeMarkExists(mark)) {
                CLogStream(__FUNCTION__, __LINE__, ERROR_BUSY, kLogInfo)
                    << "CBlockStoreDev::Merge: the purge journal " << mark << " is unfinished; the merge waits for it.";
                m_dwLastError = ERROR_BUSY;
                return FALSE;
            }
        }
        // As a purge: one road at a time, none while a backup or restore
        // holds the destination, and a starting one stops it (the merge
        // watches the stop event where it watches its caller's stop).
        CPurgeExclusion exclusion;
        if ((m_dwLastError = exclusion.Take(WithTrailingBackslash(m_strRoot), last)) != 0) return FALSE;
        CStopWatchingCallback watching(callback, exclusion);
        m_dwLastError = MergeSessions(m_strRoot, first, last, &watching, context, static_cast<DWORD>(type));
    } catch (const std::bad_alloc&) {
        m_dwLastError = ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        m_dwLastError = 0xFFFFFFFFu;
    }
    return m_dwLastError == 0;
}
BOOL CBlockStoreDev::PurgeSessionEx(DWORD method, DWORD start, DWORD end, IMergeCallback* callback,
                                    IEventMessage* context) {
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
        << "*****************************Start Purge session*******************************";
    CallDebugHook(12);
    DWORD rc = 0;
    try {
        CConfiguration::Load();
        const DWORD maxMerged = CConfiguration::Record().maxMergedSessionCount;
        rc = SafePurgeSession(method, m_strRoot.c_str(), start, end, maxMerged, callback, context);
    } catch (const std::bad_alloc&) {
        rc = ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        rc = 0xFFFFFFFFu;
    }
    if (rc)
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Purge session failed, Error code:" << rc;
    else
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Purge Session succeeded.";
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
        << "*****************************End   Purge session*******************************";
    CallDebugHook(13);
    m_dwLastError = rc;
    return rc == 0;
}

DWORD CBlockStoreDev::CheckSessionFailure_Use_BackupInfoXmlFile(DWORD session) {
    try {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Start Check the session backupinfo.xml whether exist";
        const int result = IsSessionUnfinished(m_strRoot, session);
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "End Check the session backupinfo.xml whether exist";
        return static_cast<DWORD>(result);
    } catch (...) {
        return 1;
    }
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
    return plat::GuardExport(kBlockStoreExports, 1, [&]() -> DWORD {
        if (!out) return 1;
        CBlockStoreDev* dev = CBlockStoreDev::New(root ? root : L"");
        if (!dev) {
            CLogStream("CreateDevObject", __LINE__, 0, kLogInfo) << "CreateDevObject: new CBlockStoreDev failed.";
            return 1;
        }
        *out = dev;
        return 0;
    });
}
