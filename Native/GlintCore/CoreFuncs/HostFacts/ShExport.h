// The settings of the scheduled export of recovery points, and the texts of
// system and storage error codes for job logs.
//
// Settings file: <install>\Configuration\SHExportCfg.ini, section "SHEXPORT":
// "IsEnable" ("1" or "0") and "BackupNum" (successful backups counted since
// the last export, decimal). Every process of the engine changes it under the
// machine-wide mutex "Global\ShExpCfg" (waits bounded at 30 s).
#pragma once

#include <cstdint>

#include "CoreFuncsHostFacts.h"
#include "ModuleLog.h"
#include "WinTypes.h"

inline constexpr const wchar_t* kShExpFileName = L"SHExportCfg.ini";
inline constexpr const wchar_t* kShExpSection = L"SHEXPORT";
inline constexpr const wchar_t* kShExpMutexName = L"Global\\ShExpCfg";
constexpr DWORD kShExpLockWaitMs = 30000;

// Registers an error-text source for the storage codes in place of the
// library "Log.dll" (tests; null restores the library).
using PFN_ErrorTextSource = DWORD (*)(DWORD messageId, wchar_t* buffer, DWORD capacity);

PFN_ErrorTextSource SetErrorTextSourceForTesting(PFN_ErrorTextSource source);
