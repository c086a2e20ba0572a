// Making and keeping the session bitmap folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SessionKeeper.h"
#include "WinTypes.h"

// Holds one session lock object: unlocks and releases it when destroyed.
class SessLockHolder {
public:
    SessLockHolder() = default;
    SessLockHolder(const SessLockHolder&) = delete;
    SessLockHolder& operator=(const SessLockHolder&) = delete;
    ~SessLockHolder();

    // Unlocks and releases a previous lock, then holds lock.
    void Attach(IQxSessLck* lock);
    // 0x80070057 without a lock object; 0xA10F0001 when already locked; else LckSess's result.
    DWORD Lock(const SessionLockRequest& request, std::vector<SessionLockHolder>& holders);
    void Unlock();

private:
    IQxSessLck* lock_ = nullptr;
    bool locked_ = false;
};

constexpr DWORD kErrAlreadyLocked = 0xA10F0001u;

DWORD CreateBitmap4SessionEx(const wchar_t* sessionsFolder, const wchar_t* bitmapRoot, const wchar_t* sessName,
                             uint32_t overwrite);
DWORD CreateBitmap4BackupDestEx(const wchar_t* dest, const wchar_t* target, uint32_t firstSession, uint32_t lastSession,
                                uint32_t regenerate);
DWORD GetBitmapList4BackupDest(const std::wstring& dest, std::vector<std::wstring>& list);
// Whether the session folder's BackupInfo.XML says "Finished".
bool ValidateSession(const std::wstring& sessionFolder);
// The folder a session's bitmap folder is filled under before it is renamed.
std::wstring PartialBitmapFolder(const std::wstring& bitmapRoot, const std::wstring& sessName);
