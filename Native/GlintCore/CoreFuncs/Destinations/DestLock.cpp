#include "Destinations/DestLock.h"

#include <new>
#include <vector>

#include "CoreFuncsMain.h"
#include "Destinations/QorGlintDev.h"
#include "Errors.h"
#include "Files.h"
#include "ModuleLog.h"

namespace {
constexpr DWORD kNoFolderError = 10;  // ERROR_BAD_ENVIRONMENT
}

BOOL QxFolderLock::Lock(DWORD write) {
    const wchar_t* fn = L"QxFolderLock::Lock";
    if (folder_.empty()) {
        log_.Log(kLogError, kNoFolderError, L"%s: Input folder is NULL", fn);
        SetLastError(kNoFolderError);
        return FALSE;
    }
    if (lock_) {
        log_.Log(kLogVerbose, 0, L"%s: The Folder[%s] has been locked", fn, folder_.c_str());
        return TRUE;
    }
    const std::wstring path = plat::JoinPath(folder_, kDestLockFileName);
    const plat::LockFileAccess access = write ? plat::LockFileAccess::Exclusive : plat::LockFileAccess::Shared;
    const DWORD rc = plat::LockFile::Acquire(path, access, &lock_);
    if (rc) {
        lock_.reset();
        log_.Log(kLogVerbose, rc,
                 write ? L"%s: Cannot lock the folder[%s] to write" : L"%s: Cannot lock the folder[%s] to read", fn,
                 folder_.c_str());
        SetLastError(rc);
        return FALSE;
    }
    log_.Log(kLogVerbose, 0,
             write ? L"%s: Succeed to lock the folder[%s] to write" : L"%s: Succeed to lock the folder[%s] to read", fn,
             folder_.c_str());
    return TRUE;
}

QxLockDest::QxLockDest(const NET_CONN_INFO& info) : log_(std::make_unique<CModuleLog>(L"CoreFuncs")) {
    ZeroNetConnInfo(conn_);
    CopyGivenNetConnFields(info, conn_);
}

QxLockDest::~QxLockDest() {
    folderLock_.reset();
    ZeroNetConnInfo(conn_);
}

BOOL QxLockDest::LockFolder(DWORD write) {
    const wchar_t* fn = L"QxLockDest::LockFolder";
    log_->Log(kLogVerbose, 0, L"Start %s[%s]", fn, conn_.szDestPath);
    if (folderLock_ && folderLock_->IsLocked()) {
        if (folderLock_->IsWriteLock() == (write != 0)) return TRUE;
        log_->Log(kLogError, ERROR_LOCK_VIOLATION, L"%s: [%s] is locked already in the other mode", fn,
                  folderLock_->Folder().c_str());
        SetLastError(ERROR_LOCK_VIOLATION);
        return FALSE;
    }
    CQorGlintDev dev;
    DWORD rc = dev.TryToAccess(&conn_);
    if (rc) {
        log_->Log(kLogError, rc, L"%s: Cannot access folder[%s]", fn, conn_.szDestPath);
        SetLastError(rc);
        return FALSE;
    }
    std::vector<std::wstring> folders;
    rc = dev.GetAllBackupDestinations(conn_.szDestPath, folders);
    if (rc == ERROR_SUCCESS && folders.empty()) rc = ERROR_NOT_FOUND;
    if (rc) {
        log_->Log(kLogError, rc, L"%s: Fail to GetAllBackupDestinations[%s]", fn, conn_.szDestPath);
        SetLastError(rc);
        return FALSE;
    }
    folderLock_.reset(new (std::nothrow) QxFolderLock(folders.front(), *log_));
    if (!folderLock_) {
        log_->Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: Cannot allocate memory for QxFolderLock", fn);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    const BOOL locked = folderLock_->Lock(write);
    const DWORD reason = locked ? ERROR_SUCCESS : GetLastError();
    if (!locked) folderLock_.reset();  // no object is left half-locked
    log_->Log(kLogVerbose, 0, L"End %s", fn);
    if (!locked) SetLastError(reason);
    return locked;
}

void QxLockDest::Unlock() {
    if (conn_.szDestPath[0]) ZeroNetConnInfo(conn_);
    folderLock_.reset();
}

void QxLockDest::Release() {
    Unlock();
    delete this;
}

extern "C" BOOL CreateIQxLockDest(IQxLockDest** out, const NET_CONN_INFO* info) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        if (!out || !info) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        QxLockDest* lock = new (std::nothrow) QxLockDest(*info);
        if (!lock) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        *out = lock;
        return TRUE;
    });
}
