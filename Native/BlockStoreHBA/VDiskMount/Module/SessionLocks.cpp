#include "Module/SessionLocks.h"

#include <list>
#include <utility>

#include "Errors.h"
#include "Module/MountLog.h"
#include "SessionKeeper.h"

namespace {

struct HeldLock {
    IQxSessLck* lock;
    DWORD key;
};

std::list<HeldLock>& Locks() {
    static std::list<HeldLock> locks;
    return locks;
}

}  // namespace

DWORD LockSession(const wchar_t* rootFolder, DWORD sessionNumber, DWORD key) {
    if (!rootFolder || !rootFolder[0]) return ERROR_INVALID_PARAMETER;
    for (const HeldLock& h : Locks()) {
        if (h.key == key) {
            VdLog().Log(kLogInfo, 0, L"LockSession: The disk[%d] is already locked", key);
            return ERROR_SUCCESS;
        }
    }
    IQxSessLck* lock = nullptr;
    DWORD rc = CreateIQxSessLck(kSessLockRestore9, &lock);
    if (rc != ERROR_SUCCESS || !lock) {
        if (rc == ERROR_SUCCESS) rc = ERROR_NOT_ENOUGH_MEMORY;
        VdLog().Log(kLogError, rc, L"LockSession::CreateIQxSessLck failed");
        return rc;
    }
    SessionLockRequest request;
    request.Destination = rootFolder;
    request.Description = L"Mount Session";
    request.SessionNumbers = {sessionNumber};
    std::vector<SessionLockHolder> holders;
    rc = lock->LckSess(&request, &holders);
    if (rc != ERROR_SUCCESS) {
        VdLog().Log(kLogError, rc, L"Lock session %s %d failed", rootFolder, sessionNumber);
        for (const SessionLockHolder& h : holders)
            VdLog().Log(kLogError, rc,
                        L"ProcessId:%d, OP:%d, ErrorCode:%d, Domain:%s, Computer:%s, User:%s, Desc:%s, File:%s\n",
                        h.ProcessId, h.OP, h.ErrorCode, h.Domain.c_str(), h.Computer.c_str(), h.User.c_str(),
                        h.Desc.c_str(), h.File.c_str());
        lock->Release();
        return rc;
    }
    VdLog().Log(kLogInfo, 0, L"Lock session %s %d succeeded.", rootFolder, key);
    Locks().push_back({lock, key});
    return ERROR_SUCCESS;
}

DWORD UnLockSession(DWORD key) {
    auto& locks = Locks();
    for (auto it = locks.begin(); it != locks.end(); ++it) {
        if (key == 0 || it->key != key) continue;
        IQxSessLck* lock = it->lock;
        locks.erase(it);
        lock->UnLckSess();
        lock->Release();
        VdLog().Log(kLogInfo, 0, L"UnLockSession: [%d] is unlocked", key);
        return ERROR_SUCCESS;
    }
    VdLog().Log(kLogWarning, 0, L"UnLockSession: Cannot find any locker for[%d]", key);
    return ERROR_NOT_FOUND;
}

size_t HeldSessionLocks() { return Locks().size(); }
