// The settings of the scheduled export of recovery points, and the texts of
// system and storage error codes for job logs.
//
// Settings file: <install>\Configuration\SHExportCfg.ini, section "SHEXPORT":
// "IsEnable" ("1" or "0") and "BackupNum" (successful backups counted since
// the last export, decimal). Every process of the engine changes it under the
// machine-wide mutex "Global\ShExpCfg" (waits bounded at 30 s).
#pragma once

#include <cstdint>

#include "ModuleLog.h"
#include "WinTypes.h"

inline constexpr const wchar_t* kShExpFileName = L"SHExportCfg.ini";
inline constexpr const wchar_t* kShExpSection = L"SHEXPORT";
inline constexpr const wchar_t* kShExpMutexName = L"Global\\ShExpCfg";
constexpr DWORD kShExpLockWaitMs = 30000;

// Slots in this order; callers depend on it.
class IQxExportMgr {
public:
    // Deletes the object.
    virtual void Release() = 0;
    // Counts one more successful backup. 0 or a Win32 code.
    virtual DWORD AddSuccedBackupNum() = 0;
    // Writes the enable flag; disabling also resets the count. 0 or a Win32 code.
    virtual DWORD EnableShExp(DWORD enable) = 0;
    // 1 when the count reached number (which is then taken off the count),
    // else 0, with the thread's last error set; 87 for number 0.
    virtual DWORD CheckBackupNumMeet(uint64_t number) = 0;
    virtual ~IQxExportMgr() = default;
};

// Registers an error-text source for the storage codes in place of the
// library "Log.dll" (tests; null restores the library).
using PFN_ErrorTextSource = DWORD (*)(DWORD messageId, wchar_t* buffer, DWORD capacity);

extern "C" {

// 0 and a new manager in *out (null first), 8, or the initialisation's code.
// log may be null (the manager then writes no lines); it must outlive the manager.
DWORD CreateIQxExportMgr(CModuleLog* log, IQxExportMgr** out);

// "<system text> (<code>)" when it fits, else "<code>", else "". Returns buffer.
wchar_t* JobGetSystemErrorText(wchar_t* buffer, DWORD size, DWORD code);
// Storage codes 0xF0000001..0xF000000F: the Log library's text of message
// 4096..4110; other codes with the top bits set: "<code>"; the rest as
// JobGetSystemErrorText. Returns buffer.
wchar_t* JobGetBlockStoreErrorText(wchar_t* buffer, DWORD size, DWORD code);
// Codes 1, 2, 3: messages 4111, 4106, 4112; others: message 0xFFFFFFFF.
wchar_t* JobGetBlockStoreErrorText_CSR(wchar_t* buffer, DWORD size, DWORD code);

}  // extern "C"

PFN_ErrorTextSource SetErrorTextSourceForTesting(PFN_ErrorTextSource source);
