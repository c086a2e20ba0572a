/*
 * Binds the session lock library's exports and takes one lock per CJobLock for a job. Load comes
 * first, because Take creates its lock through a pointer that Load fills in. Take then asks the
 * new lock object for the sessions and, if refused, turns the reported holders into one line of
 * text with LockKindName's help. m_lock links Take to the destructor: it stays set while the lock
 * is held, and the destructor gives that lock back.
 */
#include "JobLocks.h"

#include <vector>

#include "Errors.h"
#include "Files.h"
#include "StoreBinding.h"
#include "Text.h"

namespace jobengine {

DWORD CKeeperBinding::Load(const std::wstring& libraryPath, std::string* what) {
    if (const DWORD rc = LoadBesideProgram(m_lib, libraryPath, L"libSessionKeeper.so", what)) return rc;
    CreateIQxSessLck = reinterpret_cast<PFN_CreateIQxSessLck>(m_lib.GetProc("CreateIQxSessLck"));
    QxAddFullSessCfg = reinterpret_cast<PFN_QxAddFullSessCfg>(m_lib.GetProc("QxAddFullSessCfg"));
    QxGetFullSess4Inc = reinterpret_cast<PFN_QxGetFullSess4Inc>(m_lib.GetProc("QxGetFullSess4Inc"));
    if (!CreateIQxSessLck || !QxAddFullSessCfg || !QxGetFullSess4Inc) {
        *what = !CreateIQxSessLck ? "CreateIQxSessLck" : !QxAddFullSessCfg ? "QxAddFullSessCfg" : "QxGetFullSess4Inc";
        return ERROR_PROC_NOT_FOUND;
    }
    return ERROR_SUCCESS;
}

const char* LockKindName(int32_t kind) {
    switch (kind) {
        case kSessLockBackup:
            return "backup";
        case kSessLockMerge:
            return "merge";
        case kSessLockCatalog:
            return "catalog";
        case kSessLockOffCopy:
            return "offline copy";
        case kSessLockArchive:
            return "archive";
        case kSessLockRestore:
        case kSessLockRestore5:
        case kSessLockRestore8:
        case kSessLockRestore9:
        case kSessLockRestore10:
            return "restore";
        default:
            return "unknown";
    }
}

CJobLock::~CJobLock() {
    if (!m_lock) return;
    m_lock->UnLckSess();
    m_lock->Release();
}

DWORD CJobLock::Take(const CKeeperBinding& keeper, int32_t kind, const SessionLockRequest& request,
                     std::string* error) {
    // One object holds one lock at a time; taking a second would overwrite the pointer that the
    // destructor needs.
    if (m_lock) return ERROR_BUSY;
    DWORD rc = keeper.CreateIQxSessLck ? keeper.CreateIQxSessLck(kind, &m_lock) : ERROR_PROC_NOT_FOUND;
    // Success without an object counts as a failure, so the call below never goes through null.
    if (rc == ERROR_SUCCESS && !m_lock) rc = ERROR_INVALID_PARAMETER;
    if (rc) {
        *error = plat::FormatA("creating a %s lock failed (code 0x%08lX)", LockKindName(kind), rc);
        return rc;
    }
    std::vector<SessionLockHolder> holders;
    rc = m_lock->LckSess(&request, &holders);
    if (rc == ERROR_SUCCESS) return ERROR_SUCCESS;
    // A refused lock is released without UnLckSess and the pointer cleared, so the destructor does
    // not unlock what was never locked and Take may be called again.
    m_lock->Release();
    m_lock = nullptr;
    std::string who;
    for (const SessionLockHolder& h : holders) {
        if (!who.empty()) who += "; ";
        // An entry with process 0 and an error code describes an unreadable folder, not a job, so
        // it gets its own wording.
        if (h.ProcessId == 0 && h.ErrorCode) {
            who += plat::FormatA("the destination folder %s cannot be read (code 0x%08lX)",
                                 plat::ToUtf8(h.File).c_str(), h.ErrorCode);
            continue;
        }
        who +=
            plat::FormatA("a %s job (\"%s\", process %u on %s, account %s\\%s) holds %s", LockKindName(h.OP),
                          plat::ToUtf8(h.Desc).c_str(), h.ProcessId, plat::ToUtf8(h.Computer).c_str(),
                          plat::ToUtf8(h.Domain).c_str(), plat::ToUtf8(h.User).c_str(), plat::ToUtf8(h.File).c_str());
    }
    if (rc == ERROR_LOCK_FAILED)
        *error =
            plat::FormatA("the sessions are in use by another job: %s", who.empty() ? "(holder unknown)" : who.c_str());
    else
        *error =
            plat::FormatA("locking the sessions failed (code 0x%08lX)%s%s", rc, who.empty() ? "" : ": ", who.c_str());
    return rc;
}

}  // namespace jobengine
