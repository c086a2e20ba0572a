#include "Image/FileLock.h"

#include <atomic>

#include "Errors.h"
#include "Log/LogStream.h"
#include "Time.h"

namespace {

std::atomic<DWORD> g_waitOverride{0};

DWORD WaitMilliseconds() {
    const DWORD w = g_waitOverride.load();
    return w ? w : CFileLock::kWaitMilliseconds;
}

}  // namespace

void CFileLock::SetWaitForTesting(DWORD milliseconds) { g_waitOverride.store(milliseconds); }

CFileLock::CFileLock(const std::wstring& protectedPath) : m_strLockPath(protectedPath + L".lck") {
    // Probe: can the folder be written at all?
    const std::wstring probePath = protectedPath + L".acc";
    DWORD rc = 0;
    for (DWORD attempt = 0; attempt < kProbeAttempts; ++attempt) {
        if (attempt > 0) Sleep(WaitMilliseconds());
        std::unique_ptr<plat::IFile> probe;
        plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
        mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        rc = plat::Fs().Open(probePath, mode, &probe);
        if (rc == 0) {
            probe.reset();
            (void)plat::Fs().Delete(probePath);  // the probe told what it had to; a left probe file is harmless
            break;
        }
    }
    if (rc != 0) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "CFileLock::CFileLock - Error checking write permission. [ec=" << rc << "].";
        return;
    }
    m_bWritePermission = 1;

    // The lock: the lock file held open without any sharing.
    DWORD attempts = 0;
    while (attempts < kLockAttempts) {
        ++attempts;
        plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
        mode.share = 0;
        rc = plat::Fs().Open(m_strLockPath, mode, &m_hLock);
        if (rc == 0) {
            // A holder that released the lock between this open and its lock
            // has unlinked the file: a lock on it excludes nobody. Try again
            // on the path as it is now.
            plat::FileInfo info;
            if (plat::Fs().GetInfo(m_strLockPath, &info) != 0) {
                m_hLock.reset();
                continue;
            }
            m_ulLocked = 1;
            return;
        }
        if (rc != ERROR_ACCESS_DENIED && rc != ERROR_SHARING_VIOLATION) break;
        ++m_ulWaits;
        Sleep(WaitMilliseconds());
    }
    CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
        << "CFileLock::CFileLock - Failed to open " << m_strLockPath << " even after trying " << m_ulWaits
        << " times. [ec=" << rc << "]";
}

CFileLock::~CFileLock() {
    if (m_hLock) {
        // Unlinked while still held, so that a waiter never locks a file that
        // is about to disappear under it.
        (void)plat::Fs().Delete(m_strLockPath);  // the lock is released by the close below either way
        m_hLock.reset();
    }
}
