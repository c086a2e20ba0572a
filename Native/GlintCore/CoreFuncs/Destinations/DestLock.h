// "Dest.lck": the lock file by which one process holds a destination folder
// for writing, or several hold it for reading, against the jobs of other
// processes. The lock is the holding of the file (plat::LockFile), not the
// file's presence: a write lock excludes every other lock of the folder, read
// locks exclude only write locks; a holder that ends or dies lets go, and the
// next locker takes the folder even when a dead holder's file is still there.
#pragma once

#include <memory>
#include <string>

#include "CoreFuncsDestinations.h"
#include "LockFiles.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

class CModuleLog;

inline constexpr const wchar_t* kDestLockFileName = L"Dest.lck";

// The lock of one folder. Not safe for concurrent use.
class QxFolderLock {
public:
    QxFolderLock(const std::wstring& folder, CModuleLog& log) : folder_(folder), log_(log) {}
    // Ends the lock.
    ~QxFolderLock() = default;
    QxFolderLock(const QxFolderLock&) = delete;
    QxFolderLock& operator=(const QxFolderLock&) = delete;

    // Takes the write lock (write non-zero) or a read lock without waiting.
    // TRUE when held now (also when this object held it already); FALSE with
    // the reason in the last error: 32 when another holder's lock excludes
    // it, 10 for an empty folder, or the file system's error.
    BOOL Lock(DWORD write);
    bool IsLocked() const { return lock_ != nullptr; }
    bool IsWriteLock() const { return lock_ && lock_->Access() == plat::LockFileAccess::Exclusive; }
    const std::wstring& Folder() const { return folder_; }

private:
    std::wstring folder_;
    CModuleLog& log_;
    std::unique_ptr<plat::LockFile> lock_;
};

class QxLockDest final : public IQxLockDest {
public:
    // Keeps its own copy of the record's non-empty fields.
    explicit QxLockDest(const NET_CONN_INFO& info);
    ~QxLockDest();
    QxLockDest(const QxLockDest&) = delete;
    QxLockDest& operator=(const QxLockDest&) = delete;

    // Called again while a lock is held: TRUE when it is of the kind asked
    // for, else FALSE with ERROR_LOCK_VIOLATION (the held lock stays).
    BOOL LockFolder(DWORD write) override;
    void Unlock() override;
    void Release() override;

private:
    NET_CONN_INFO conn_;
    std::unique_ptr<QxFolderLock> folderLock_;
    std::unique_ptr<CModuleLog> log_;
};
