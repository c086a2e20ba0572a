// The session lock manager as a job sees it: libSessionKeeper.so is loaded at
// run time by absolute path from the job's installation folder and its
// exports are bound by name, through the library's public header alone.
//
// A backup locks the sessions its new session depends on (they must not be
// merged away while it is written), a read-back the session it reads and
// those it depends on; other jobs' locks that keep them out refuse the job,
// and the refusal names who holds them.
#pragma once

#include <string>

#include "Module.h"
#include "SessionKeeper.h"
#include "WinTypes.h"

namespace jobengine {

class CKeeperBinding {
public:
    // Loads the library (an absolute path; empty: libSessionKeeper.so beside
    // this program) and binds CreateIQxSessLck, QxAddFullSessCfg and
    // QxGetFullSess4Inc. 0 or the code; *what names what was missing.
    DWORD Load(const std::wstring& libraryPath, std::string* what);

    PFN_CreateIQxSessLck CreateIQxSessLck = nullptr;
    PFN_QxAddFullSessCfg QxAddFullSessCfg = nullptr;
    PFN_QxGetFullSess4Inc QxGetFullSess4Inc = nullptr;

private:
    plat::Library m_lib;
};

// A session lock that a job holds while it works; given back when the object
// goes. REQUIRES: the binding outlives the object.
class CJobLock {
public:
    CJobLock() = default;
    ~CJobLock();
    CJobLock(const CJobLock&) = delete;
    CJobLock& operator=(const CJobLock&) = delete;

    // Locks the request's sessions with a lock of kind (kSessLockBackup, ...).
    // 0; or the code, with *error saying what kept the lock out (for a
    // refusal: each holder's process, computer, account, kind of job and
    // description).
    DWORD Take(const CKeeperBinding& keeper, int32_t kind, const SessionLockRequest& request, std::string* error);

private:
    IQxSessLck* m_lock = nullptr;
};

// "merge", "restore", ... for a lock kind.
const char* LockKindName(int32_t kind);

}  // namespace jobengine
