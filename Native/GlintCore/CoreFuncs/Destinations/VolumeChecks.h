// Checks of folders and servers for destinations: whether a folder lies on
// the boot volume (the volume of the Windows folder), the system volume (the
// system partition) or a UEFI recovery partition, where a backup must not be
// written; whether a destination folder can be reached; which shares a server
// offers.
#pragma once

#include <string>
#include <vector>

#include "CoreFuncsHostFacts.h"
#include "NetConnInfo.h"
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
