// Lock files whose holding is the lock: Windows programs open such a file with
// a share mode that excludes other openers and with delete-on-close, so the
// open handle is the lock and the file vanishes with its last handle.
//
// Here the lock is the file's whole-file flock(2) lock, so it interoperates
// with flock(1) and with every program that locks the same file that way: a
// shared holder excludes exclusive lockers, an exclusive holder excludes
// everybody. The lock ends when the holder closes the file or dies. The file
// is removed by the last holder that closes it; a holder that dies leaves the
// file behind, unlocked, and the next locker simply takes it.
//
// Acquire checks after locking that the path still names the locked file, so a
// locker that raced with the removal by a releasing holder never ends up
// holding a lock on a file that is no longer there.
#pragma once

#include <memory>
#include <string>

#include "WinTypes.h"

namespace plat {

enum class LockFileAccess {
    Shared,     // opened for reading; other shared holders are welcome
    Exclusive,  // opened for writing; nobody else may hold the file
};

class LockFile {
public:
    // Opens (or creates, with the given permissions) the file at the Windows
    // path and takes its lock without waiting. 0 and the holder;
    // ERROR_SHARING_VIOLATION (32) when another holder's lock excludes this
    // one; ERROR_NOT_SUPPORTED when the file system gives no host file to
    // lock; or the files layer's error (a missing folder, no rights, ...).
    static DWORD Acquire(const std::wstring& path, LockFileAccess access, std::unique_ptr<LockFile>* out,
                         unsigned permissions = 0644);
    // Ends the lock; removes the file when no other holder is left.
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    const std::wstring& Path() const { return path_; }
    LockFileAccess Access() const { return access_; }

    class Impl;

private:
    LockFile(std::unique_ptr<Impl> impl, std::wstring path, LockFileAccess access);
    std::unique_ptr<Impl> impl_;
    std::wstring path_;
    LockFileAccess access_;
};

}  // namespace plat
