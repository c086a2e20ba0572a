// Facts of the host that VolumeProbe records beside the volumes: operating
// system and processor names, bitness, SQL Server's VSS writer, Exchange and
// dynamic disks. Stateless; every failure falls back to its default answer.
#pragma once

#include <string>

#include "WinTypes.h"

// What a disk's layout says of it.
enum DiskLayoutKind : DWORD {
    DISK_LAYOUT_UNKNOWN = 0,
    DISK_LAYOUT_RAW = 1,
    DISK_LAYOUT_MBR_BASIC = 2,
    DISK_LAYOUT_MBR_DYNAMIC = 3,
    DISK_LAYOUT_GPT_BASIC = 4,
    DISK_LAYOUT_GPT_DYNAMIC = 5,
};

// The Windows name of the running system, "Unrecognized OS" for a version
// the table does not know.
std::wstring GetOsName();
// "X86", "AMD64", ... ; "Unknown Architecture" for anything else.
std::wstring GetCpuArchitecture();
bool Is64BitWindows();
// 1 when an installed program's display name begins with prefix (compared
// without case) or contains part (with case); empty texts match nothing.
DWORD FindInstalledProgram(const wchar_t* prefix, const wchar_t* part, bool use64BitView);
bool IsExchangeInstalled();
DWORD GetExchangeVersionCode();
DiskLayoutKind GetDiskLayoutKind(DWORD diskNumber);
