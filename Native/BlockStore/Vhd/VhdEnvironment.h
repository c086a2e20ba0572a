// What the VHD disks ask of their surroundings: the destination's buffering
// settings, its sector size, pre-allocation and free-space settings, failure
// reports to the job's activity log, and the lookup of a moved parent file
// across a destination chain.
#pragma once

#include <string>

#include "WinTypes.h"

class IEventMessage;

// How a disk file on a destination is opened.
struct VhdOpenSettings {
    DWORD destType = 0;      // 0 local disk, 1 USB device, 2 remote shared folder
    BOOL buffering = FALSE;  // system buffering
    BOOL writeThrough = FALSE;
};
// Asks the destination type of the file's folder and applies the buffering and
// write-through settings of that type, logging the type.
VhdOpenSettings GetVhdOpenSettings(const std::wstring& filePath);
// Tests: every destination answers these settings (null restores the real ones).
void SetVhdOpenSettingsForTesting(const VhdOpenSettings* settings);

// MinimalFreeSpace, in bytes.
ULONGLONG GetVhdMinimalFreeSpace();
// PreAllocate%, 0 to 100.
DWORD GetVhdPreAllocatePercent();
// Bytes per sector of the destination volume; 4096 when it cannot be told.
DWORD GetVhdBytesPerSector(const std::wstring& path);

// Reports a failure of a disk file to the job's activity log, once in a row per
// code and file path. Nothing for code 0.
void ReportVhdFailure(IEventMessage* message, DWORD code, const std::wstring& path);

// Looks for a file named as wantedPath in its session's folder on every
// destination of the chain that imagePath belongs to (CoreFuncs' QxGetVhdPath).
// 0 and the path found, or an error code.
DWORD QxGetVhdPathImport(const std::wstring& imagePath, const std::wstring& wantedPath, std::wstring* found);

// Tests: replaces the lookup (null restores CoreFuncs').
using PFN_QX_GET_VHD_PATH = DWORD (*)(const wchar_t* imagePath, const wchar_t* wantedPath, wchar_t* result,
                                      DWORD resultChars);
PFN_QX_GET_VHD_PATH SetQxGetVhdPathForTesting(PFN_QX_GET_VHD_PATH fn);
