// The queries the volume collection makes for one volume or one disk: drive
// type, system partition and device names, disk extents, length, layout type,
// file-system flags, cluster size, bus type, disk signature, mount points and
// the boot test. Each logs through ProbeLog() and keeps no state.
//
// A volume here is a block volume of the host (BlockDevices.h), named by its
// GUID path "\\?\Volume{GUID}\"; its device is "\\?\GLOBALROOT\Device\<name>".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BlockDevices.h"
#include "Disks.h"
#include "WinTypes.h"

// Appends one backslash to a non-empty path that ends in neither separator.
void EnsureTrailingSlash(std::wstring& path);

// DRIVE_* of a volume: optical, removable or fixed.
UINT GetVolumeDriveType(const plat::BlockVolume& volume);
// The system partition's device name ("\Device\sda1"): the "SystemPartition"
// value of HKLM\SYSTEM\Setup, else the host's own; empty when neither is known.
std::wstring GetSystemPartitionDosDeviceName();
// The device name of a volume ("\Device\loop0p1"); false for a nameless device.
bool QueryDosNameByVolumeName(const plat::BlockVolume& volume, std::wstring* deviceName);
// The device path the layer opens for a volume.
std::wstring VolumeDevicePath(const plat::BlockVolume& volume);

// The volume's extents in the system's order; errors are logged and returned.
DWORD GetVolumeDiskExtents(const std::wstring& device, std::vector<plat::VolumeExtent>* extents);
void LogVolumeDiskExtents(const std::wstring& volumeName, const std::vector<plat::VolumeExtent>& extents);
// 0 and the length, or -1.
int GetVolumeLength(const std::wstring& device, int64_t* length);
// VolumeType of a volume of the given length over its extents; the stripe
// probe asks where each 64 KiB step of the volume lies.
uint32_t GetVolumeType(const std::wstring& device, int64_t length, const std::vector<plat::VolumeExtent>& extents);
// Sets the file-system bit, the deduplication bit and the not-fixed bit.
void GetFileSystemFlags(const std::wstring& firstPath, const std::wstring& volumeName, const std::wstring& fileSystem,
                        bool notFixed, uint32_t* flags);
// Data deduplication is a service this host does not have: always false.
bool IsDedupEnabledVolume(const std::wstring& root);
// Bytes per cluster: the NTFS volume data for "NTFS", else the free-space
// figures of the volume's root; 0 when unknown.
uint32_t GetClusterSize(const plat::BlockVolume& volume, const std::wstring& volumeName, const std::wstring& fileSystem,
                        const std::wstring& firstPath);
// The storage bus type of a disk, or -1.
int GetDiskBusType(DWORD diskNumber);
// The signature of "\\.\PHYSICALDRIVE<n>": the MBR signature, else HashDiskId
// of the GPT disk identifier. 0, or the error (-1 when the layout query failed).
DWORD GetDiskSignature(const std::wstring& drivePath, uint32_t* signature);
// The CRC-32 table walk that turns a 16-byte disk id into a signature.
uint32_t HashDiskId(const uint8_t* bytes, uint32_t length);
// Every path of the volume (with EnsureTrailingSlash on the name first).
DWORD QxGetMntForVolumeGUID(const std::wstring& volumeName, std::vector<std::wstring>* list);
// True when path is a case-insensitive prefix of the Windows folder; *status
// is 0, or -1 when the Windows folder could not be read.
bool IsBootVolumePath(const std::wstring& path, DWORD* status);
// The volume type's name as the log writes it.
const wchar_t* VolumeTypeName(uint32_t type);
