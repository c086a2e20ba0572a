// A snapshot of the machine's processes (the role of Toolhelp's process list,
// GetProcessImageFileNameW, QueryDosDeviceW for drive letters and the debug
// privilege), read from /proc.
//
// Each entry holds its process by a descriptor of the process itself
// (ProcessWatch), opened before its facts were read and checked alive after,
// so the facts belong to the process held and ending it never reaches another
// process that was given the same id meanwhile.
//
// The image path is the device form of the program's file: its host path.
// QueryDosDeviceW gives a drive letter's host folder, so replacing that
// folder by the drive gives the path as the system names it ("C:\App\x").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ProcessWatch.h"
#include "WinTypes.h"

namespace plat {

struct ProcessSnapshotEntry {
    DWORD pid = 0;
    // The program's file name without folder, as the process list names it;
    // the kernel's command name when the program file cannot be read.
    std::wstring exeFile;
    // The program's host path; empty when the process cannot be inspected
    // (another user's, without the debug privilege).
    std::wstring imagePath;
    std::unique_ptr<ProcessWatch> watch;
};

// Every process of the machine that still runs, in ascending id order (no
// limit on their number). 0, or the error of reading the process list.
DWORD SnapshotProcesses(std::vector<ProcessSnapshotEntry>* entries);

// True when the caller may inspect and end other users' processes: it runs
// as root or holds CAP_SYS_PTRACE (the debug privilege's counterpart).
bool HasDebugPrivilege();

}  // namespace plat

// The drive letters known to the files layer (the default C: and every
// configured one) as "C:\\\0D:\\\0\0"; the length written without the last
// NUL, or the length needed when the buffer is too small.
DWORD GetLogicalDriveStringsW(DWORD length, wchar_t* buffer);
// For a drive name ("C:"), its host folder as a NUL-terminated list of one
// name; the characters written including both NULs, 0 with the last error
// (ERROR_INSUFFICIENT_BUFFER, ERROR_FILE_NOT_FOUND for anything that is not a
// drive letter).
DWORD QueryDosDeviceW(const wchar_t* deviceName, wchar_t* targetPath, DWORD max);
