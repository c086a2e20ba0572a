// GetVolumeInformationW: the file system and label of a volume.
//
// A volume root is a volume GUID path ("\\?\Volume{GUID}\"), a drive root
// ("X:\") or a host mount point ("/mnt/stick/"), ending in a separator. The
// facts of a block volume come from libblkid (BlockDevices.h), read from the
// device itself, so a volume that nothing mounts answers too; a mounted file
// system without a block device (network, memory) answers by its type in the
// mount table, without a label.
#pragma once

#include "WinTypes.h"

constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x1;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x2;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x4;

// The name Windows gives the file system ("NTFS", "FAT32", "FAT", "exFAT",
// "ReFS"; other types by libblkid's name, "ext4") and the volume label, each
// in a buffer of the given characters (terminator included; null: not
// wanted). The serial number is the first 32 bits of the file system's own
// identifier. FALSE with:
//   ERROR_INVALID_NAME          a root without a final separator
//   ERROR_PATH_NOT_FOUND        not a volume (ERROR_FILE_NOT_FOUND: an unknown volume GUID)
//   ERROR_UNRECOGNIZED_VOLUME   a block volume without a known file system
//   ERROR_ACCESS_DENIED         a block volume that cannot be read, not mounted
//   ERROR_INSUFFICIENT_BUFFER   a buffer too small for its text
BOOL GetVolumeInformationW(const wchar_t* rootPathName, wchar_t* volumeNameBuffer, DWORD volumeNameSize,
                           DWORD* volumeSerialNumber, DWORD* maximumComponentLength, DWORD* fileSystemFlags,
                           wchar_t* fileSystemNameBuffer, DWORD fileSystemNameSize);
