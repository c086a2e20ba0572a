// Exclusive use of a file that several processes may want to produce at once
// (the index file of a native image while it is unpacked from the image or
// copied into an index folder).
//
// The lock is a file beside the protected one, "<path>.lck", held open without
// sharing; only the open handle excludes others, so a lock file left behind by
// a process that died is no obstacle. Before it, "<path>.acc" is created and
// deleted to prove that the folder can be written.
//
// The constructor does all the work (it may wait up to about 300 seconds) and
// throws nothing; the caller then asks HasWritePermission() and IsLocked():
// the lock is usable only when both are set. The destructor releases it.
// The object is used by one thread.
#pragma once

#include <memory>
#include <string>

#include "Files.h"
#include "WinTypes.h"

class CFileLock {
public:
    static constexpr DWORD kProbeAttempts = 6;  // the probe: 1 try and 5 retries
    static constexpr DWORD kLockAttempts = 300;
    static constexpr DWORD kWaitMilliseconds = 1000;

    explicit CFileLock(const std::wstring& protectedPath);
    // Closes and deletes the lock file when it is held; nothing otherwise.
    ~CFileLock();
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    BOOL HasWritePermission() const { return m_bWritePermission != 0; }
    BOOL IsLocked() const { return m_ulLocked != 0; }
    bool IsUsable() const { return HasWritePermission() && IsLocked(); }
    const std::wstring& LockPath() const { return m_strLockPath; }
    // Waits made before the lock was had (or given up).
    DWORD Waits() const { return m_ulWaits; }

    // Tests: the wait between attempts (0 restores 1,000 ms). Process-wide.
    static void SetWaitForTesting(DWORD milliseconds);

private:
    BYTE m_bWritePermission = 0;
    DWORD m_ulLocked = 0;
    std::unique_ptr<plat::IFile> m_hLock;
    std::wstring m_strLockPath;
    DWORD m_ulWaits = 0;
};
