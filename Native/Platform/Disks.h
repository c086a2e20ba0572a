// Disks and partitions: what Windows told through the storage IOCTLs
// (IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, IOCTL_DISK_GET_DRIVE_LAYOUT_EX,
// IOCTL_DISK_GET_PARTITION_INFO_EX, FSCTL_LOCK_VOLUME / FSCTL_UNLOCK_VOLUME).
//
// Devices are named as Windows names them:
//   "\\.\PHYSICALDRIVE<n>"         the n-th whole disk of the host, counted in
//                                  name order over sysfs "block" (memory,
//                                  loop, device-mapper and RAID devices are
//                                  not disks)
//   "\\?\GLOBALROOT\Device\<name>" the block device <name> ("sda1"), the form
//                                  QueryDosDevice gives for a volume
//   "\\?\Volume{GUID}"             the block device behind that volume
// Partition tables are read from the device itself (MBR and GPT, every field
// bounded by the sector and the device); offsets and lengths of partitions
// come from sysfs. Reading a disk needs the right to open it (root).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Errors.h"
#include "Handle.h"
#include "WinTypes.h"

namespace plat {

enum class PartitionStyle : DWORD { Mbr = 0, Gpt = 1, Raw = 2 };

struct PartitionInfo {
    DWORD number = 0;  // 1-based: the GPT slot + 1, or the MBR entry number
    int64_t startingOffset = 0;
    int64_t length = 0;
    BYTE mbrType = 0;  // MBR only
    bool bootIndicator = false;
    GUID gptType{};  // GPT only
    GUID gptId{};
    uint64_t gptAttributes = 0;
    std::wstring gptName;  // at most 36 characters
};

struct DriveLayout {
    PartitionStyle style = PartitionStyle::Raw;
    DWORD mbrSignature = 0;  // MBR disks
    GUID diskId{};           // GPT disks
    std::vector<PartitionInfo> partitions;  // in table order
};

struct VolumeExtent {
    DWORD diskNumber = 0;
    int64_t startingOffset = 0;
    int64_t length = 0;
};

// The layout of \\.\PHYSICALDRIVE<diskNumber>. ERROR_FILE_NOT_FOUND for no
// such disk; ERROR_ACCESS_DENIED when the device cannot be read; a table that
// does not hold together gives ERROR_FILE_CORRUPT.
DWORD GetDriveLayout(DWORD diskNumber, DriveLayout* layout);
// The disk areas of a volume device, one per underlying partition (a mapped
// device over several disks has several).
DWORD GetVolumeDiskExtents(const std::wstring& device, std::vector<VolumeExtent>* extents);
// The partition a volume device is, with the style of its disk.
// ERROR_INVALID_FUNCTION for a device that is no partition.
DWORD GetVolumePartitionInfo(const std::wstring& device, PartitionStyle* style, PartitionInfo* info);
// The name of a disk device ("\\.\PHYSICALDRIVE<n>") for its number.
std::wstring PhysicalDriveName(DWORD diskNumber);

// The system partition (the one the boot manager starts from) as an NT device
// name ("\Device\sda1"): the device of the file system mounted on /boot/efi,
// else /efi, /boot, or "/". ERROR_FILE_NOT_FOUND when none of them is on a
// block device.
DWORD GetSystemPartitionDeviceName(std::wstring* deviceName);

// CreateFile on a device; the handle is closed with CloseHandle.
DWORD OpenDevice(const std::wstring& device, bool write, HANDLE* handle);
// FSCTL_LOCK_VOLUME: exclusive use of the device opened by the handle, for
// this handle only. ERROR_ACCESS_DENIED while another holds it, or while the
// host still uses (mounts) it.
DWORD LockVolume(HANDLE device);
// FSCTL_UNLOCK_VOLUME; ERROR_NOT_LOCKED when the handle holds no lock.
DWORD UnlockVolume(HANDLE device);

// Tests: device files are looked for below devRoot ("" restores /dev).
void SetDeviceRootForTesting(const std::string& devRoot);

}  // namespace plat
