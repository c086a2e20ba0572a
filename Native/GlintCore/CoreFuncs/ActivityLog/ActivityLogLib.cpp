/*
 * Binds three entry points of the "Log" library by name and forwards calls to them. Load supplies
 * the folder and LoadFrom fills the pointers, which the forwarding methods test before use;
 * WriteActivityOnce runs the whole cycle for a single message.
 */
#include "ActivityLog/ActivityLogLib.h"

#include "Errors.h"
#include "Runtime/LibraryPaths.h"

DWORD CActivityLogLib::Load() { return LoadFrom(GetCoreFuncsFolder()); }

DWORD CActivityLogLib::LoadFrom(const std::wstring& folder) {
    // Dropping the old library first means that a failed reload leaves the object unloaded, not
    // bound to stale entry points.
    Free();
    if (folder.empty()) return ERROR_MOD_NOT_FOUND;
    const DWORD rc = m_library.Load(InstalledLibraryPath(folder, L"Log"));
    if (rc) return rc;
    m_logActivity = reinterpret_cast<PFN_LogActivity>(m_library.GetProc("LogActivity"));
    m_jobLogActivity = reinterpret_cast<PFN_JobLogActivity>(m_library.GetProc("JobLogActivity"));
    m_jobLoadString = reinterpret_cast<PFN_JobLoadString>(m_library.GetProc("JobLoadString"));
    return ERROR_SUCCESS;
}

void CActivityLogLib::Free() {
    // The pointers lead into the library, so they must not outlive it.
    m_logActivity = nullptr;
    m_jobLogActivity = nullptr;
    m_jobLoadString = nullptr;
    m_library.Unload();
}

bool CActivityLogLib::LogActivity(DWORD severity, DWORD messageId, const wchar_t* text) const noexcept {
    if (!m_logActivity) return false;
    try {
        m_logActivity(severity, messageId, text ? text : L"");
    } catch (...) {
    }
    // An exception from the library still gives true: the result says that the call was made, not
    // that it succeeded.
    return true;
}

bool CActivityLogLib::LoadString(DWORD messageId, wchar_t* buffer, DWORD capacity) const noexcept {
    if (!m_jobLoadString || !buffer || capacity == 0) return false;
    try {
        m_jobLoadString(messageId, buffer, capacity);
    } catch (...) {
        return false;
    }
    // Forces an end to the text: with capacity 4, at most three characters and the terminator
    // remain.
    buffer[capacity - 1] = L'\0';
    return true;
}

bool WriteActivityOnce(DWORD severity, DWORD messageId, const wchar_t* text, CModuleLog& log, const wchar_t* caller) {
    const DWORD lastError = GetLastError();
    CActivityLogLib library;
    bool written = false;
    if (const DWORD rc = library.Load()) {
        log.Log(kLogError, rc, L"%s: Cannot LoadLibraryW[Log.dll]", caller ? caller : L"");
    } else if (!library.LogActivityFn()) {
        log.Log(kLogError, ERROR_PROC_NOT_FOUND, L"%s: Cannot get function LogActivity", caller ? caller : L"");
    } else {
        written = library.LogActivity(severity, messageId, text);
    }
    // The activity record is a side note: the caller's last error stays its own.
    SetLastError(lastError);
    return written;
}
