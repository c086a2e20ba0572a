// The activity log library ("Log.dll" to the engine, libLog.so here): the
// user-visible activity messages and the texts of storage error codes. CoreFuncs
// never links it; it is loaded by absolute path from the installation folder
// (the folder of libCoreFuncs.so) for as long as a CActivityLogLib lives, and its
// entry points are bound by name.
//
// A missing library or entry point never fails a caller: the activity message
// is skipped (the caller writes its own log line) and an error text falls back
// to the caller's own form.
#pragma once

#include <string>

#include "ActivityLog.h"
#include "Module.h"
#include "ModuleLog.h"
#include "WinTypes.h"

class CActivityLogLib {
public:
    CActivityLogLib() = default;
    // Frees the library.
    ~CActivityLogLib() = default;
    CActivityLogLib(const CActivityLogLib&) = delete;
    CActivityLogLib& operator=(const CActivityLogLib&) = delete;

    // Loads the library from the installation folder and binds "LogActivity",
    // "JobLogActivity" and "JobLoadString" (each null when missing). 0 when the
    // library was loaded, else the load's error (ERROR_MOD_NOT_FOUND).
    DWORD Load();
    // The same from another folder (a host path).
    DWORD LoadFrom(const std::wstring& folder);
    void Free();

    bool IsLoaded() const { return m_library.IsLoaded(); }
    PFN_LogActivity LogActivityFn() const { return m_logActivity; }
    PFN_JobLogActivity JobLogActivityFn() const { return m_jobLogActivity; }
    PFN_JobLoadString JobLoadStringFn() const { return m_jobLoadString; }

    // Records one activity message (severity 0, 1 or 2); the library's result is
    // ignored. False, with nothing written, when the library or "LogActivity" is missing.
    bool LogActivity(DWORD severity, DWORD messageId, const wchar_t* text) const noexcept;
    // Fills buffer (capacity characters) with the text of a message id. False,
    // with the buffer untouched, when the library or "JobLoadString" is missing.
    bool LoadString(DWORD messageId, wchar_t* buffer, DWORD capacity) const noexcept;

private:
    plat::Library m_library;
    PFN_LogActivity m_logActivity = nullptr;
    PFN_JobLogActivity m_jobLogActivity = nullptr;
    PFN_JobLoadString m_jobLoadString = nullptr;
};

// Loads the library for one activity message and frees it again. A missing
// library logs at level 0 "<caller>: Cannot LoadLibraryW[Log.dll]", a missing
// entry point "<caller>: Cannot get function LogActivity", to the caller's log;
// the message is then skipped. True when the message was handed to the library.
bool WriteActivityOnce(DWORD severity, DWORD messageId, const wchar_t* text, CModuleLog& log, const wchar_t* caller);
