// Preparing and checking backup and restore destinations: the folder access
// and write test, the destination's chain link and shell marker, the volume
// type, node information, shares, format checks, the string cipher and the
// restore destination check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CoreApiFileList.h"
#include "CoreFuncsDestinations.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

// QxInitDestination in copy mode: the folder already holds a backup destination.
constexpr DWORD kFolderAlreadyBackupDestination = 0xE0000058;
// QxCheckRestDestValid: the destination's server is reached under another account.
constexpr DWORD kRestoreAccountNotSame = 0xE0000059;

// Volume types of QxGetDestinationVolumeType.
enum : uint32_t {
    kDestVolumeUnknown = 0,
    kDestVolumeSystem = 1,
    kDestVolumeBoot = 2,
    kDestVolumeBasic = 3,
    kDestVolumeDynamic = 4,
    kDestVolumeRemote = 5,
};

// A restore destination: the destination record, then the host and the user
// name of the source the restore comes from.
struct RESTORE_DEST_INFO {
    wchar_t szDomain[kNetConnFieldChars];
    wchar_t szUserName[kNetConnFieldChars];
    wchar_t szPassword[kNetConnFieldChars];
    wchar_t szDestPath[kNetConnFieldChars];
    wchar_t szHostName[kNetConnFieldChars];
    wchar_t szSourceUser[kNetConnFieldChars];
};
static_assert(sizeof(RESTORE_DEST_INFO) == 6 * kNetConnFieldChars * sizeof(wchar_t));

#pragma GCC visibility push(default)
extern "C" {

// 1 when the record's destination can be reached, else 0.
DWORD QxCheckPathAccess(const NET_CONN_INFO* info);

// Links the destination after the former one (or cuts it off the chain: a
// full backup, a former folder without sessions or out of reach, a copy),
// updates its signature and marks the folder for the shell. 0, 87,
// kFolderAlreadyBackupDestination (copy mode) or the signature update's code.
DWORD QxInitDestination(const NET_CONN_INFO* info, const NET_CONN_INFO* former, uint32_t backupType, int copy);
// Reaches the destination, creates it (and its missing parents) when it is
// missing, fills entry with its attributes and times and tests writing: bit 0
// set when no new file can be made in it. The write test makes a file of a new
// unique name and removes only that file. 0; 87; 3 when it cannot be reached
// or made; 267 (ERROR_DIRECTORY) when the path names a file; or the error.
DWORD QxCheckFolderAccess(const NET_CONN_INFO* info, FILE_LIST_ENTRY* entry);
// The kDestVolume* type of the volume that holds the destination. 0, 87, 5,
// or the error of reading the volume's disk.
DWORD QxGetDestinationVolumeType(const wchar_t* destination, uint32_t* type);
DWORD QxGetNoxNodeInfo(const wchar_t* destination, NOX_NODE_INFO* info);
DWORD QxRetrieveSharedResource(const NET_CONN_INFO* info, std::vector<std::wstring>& shares);
BOOL QxCheckCompressLevelChanged(const NET_CONN_INFO* info, uint32_t level);
BOOL QxCheckVhdFormatChanged(const NET_CONN_INFO* info, uint32_t format);
BOOL QxEncryptString(const wchar_t* text, wchar_t* output, DWORD* size);
BOOL QxDecryptString(const wchar_t* text, wchar_t* output, DWORD* size);

// Marks a destination folder for the shell: its desktop.ini names the
// destination folder class and icon and the icon is copied beside it (the
// folder's own attributes are left as they are). 0, 0x80070057 for a null folder, or the error of
// writing the class.
DWORD WqDesktopFile(const wchar_t* folder);

// Whether files can be restored into the destination: 0; 5 (a local folder
// that cannot be written); 259 (no free drive letter); kRestoreAccountNotSame;
// or the folder test's code.
DWORD QxCheckRestDestValid(const RESTORE_DEST_INFO* info);

}  // extern "C"
#pragma GCC visibility pop
