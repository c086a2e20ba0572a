// Drive types of paths (USB and IEEE 1394 disks count as removable), the logon
// id of the calling thread and the enabling of token privileges.
//
// Drive types are the system's: 0 unknown, 1 no root folder, 2 removable,
// 3 fixed, 4 remote, 5 CD-ROM, 6 RAM disk. The facts behind them come from the
// platform's volumes layer (Volumes.h): the mount that holds a path and the
// block device behind it.
#pragma once

#include <string>

#include "CoreFuncsHostFacts.h"
#include "Handle.h"
#include "Token.h"
#include "WinTypes.h"

struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};
// A privilege list of one entry, as the previous-state buffers hold it.
struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
static_assert(sizeof(TOKEN_PRIVILEGES) == 16);
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;

// 0 and the storage bus type (7 USB, 4 IEEE 1394, ...) of the device behind a
// volume GUID path ("\\?\Volume{GUID}"), or the system's error.
DWORD GetVolumeBusType(const std::wstring& volumeDevicePath, DWORD* busType);
// TRUE and the volume GUID path (without trailing backslash) of the volume that
// holds the path: the walk climbs from the folder through its parents until it
// reaches a mount point. Separators are backslashes or slashes.
BOOL GetVolumeGuidPathOfFolder(const std::wstring& path, std::wstring& volumeGuidPath);

// TRUE when the privilege is now enabled on the token (logged when not).
BOOL EnableTokenPrivilege(HANDLE token, const wchar_t* privilegeName);
// Enables (enable != 0) or disables one privilege, storing the previous state
// in previousState when given. The adjustment's result: TRUE also when the
// token does not hold the privilege, with ERROR_NOT_ALL_ASSIGNED (1300) in the
// last error, as the system reports it; FALSE for an unknown privilege name.
BOOL SetTokenPrivilege(HANDLE token, TOKEN_PRIVILEGES* previousState, const wchar_t* privilegeName, BOOL enable);
// SetTokenPrivilege on the current process's token; a null name gives FALSE
// with last error 87.
BOOL SetProcessPrivilege(const wchar_t* privilegeName, BOOL enable, TOKEN_PRIVILEGES* previousState);
