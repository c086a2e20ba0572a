// Checks of folders and servers for destinations: whether a folder lies on
// the boot volume (the volume of the Windows folder), the system volume (the
// system partition) or a UEFI recovery partition, where a backup must not be
// written; whether a destination folder can be reached; which shares a server
// offers.
#pragma once

#include <string>
#include <vector>

#include "Destinations/NetConnInfo.h"
#include "WinTypes.h"

// Volume classes of QxGetVolumeBootSystemType.
constexpr DWORD kVolumeClassBoot = 1;
constexpr DWORD kVolumeClassSystem = 2;
constexpr DWORD kVolumeClassUefiRecovery = 4;
// Results of QxCheckIsSysBootVolume.
constexpr DWORD kErrDestOnBootVolume = 0xE0000021;
constexpr DWORD kErrDestOnSystemVolume = 0xE0000022;

inline constexpr const wchar_t* kUefiRecoveryPartitionType = L"{de94bba4-06d1-4d40-a16a-bfd50179d6ac}";

// 1 and the partition's GPT name when the path names a GPT partition of the
// recovery type (a volume device, such as a volume GUID path); else 0.
int IsUefiRecoveryVol(const std::wstring& path, std::wstring& partitionName);

extern "C" {

// 0, kErrDestOnBootVolume or kErrDestOnSystemVolume. Only folders on fixed
// disks (drive types 1 and 3) can be on either.
DWORD QxCheckIsSysBootVolume(const wchar_t* folder);
// The volume class bits of the folder's volume; 0 on any failure.
DWORD QxGetVolumeBootSystemType(const wchar_t* folder);
// TRUE when the record's path can be read; else FALSE with the last error.
// Makes no connection; of the credentials only the user name is logged.
BOOL QxCheckDestAvailable(const NET_CONN_INFO* info);
// Connects the server the record names (its path, "\\server") with the
// record's account and lists the server's shares ("\\server\share"). The
// connection stays. 0 or the error.
DWORD QxEnumNetworkShare(const NET_CONN_INFO* info, std::vector<std::wstring>& shares);

}  // extern "C"
