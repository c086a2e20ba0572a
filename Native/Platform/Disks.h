// Disks and partitions: what Windows told through the storage IOCTLs
// (IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, IOCTL_DISK_GET_DRIVE_LAYOUT_EX,
// IOCTL_DISK_GET_PARTITION_INFO_EX, FSCTL_LOCK_VOLUME / FSCTL_UNLOCK_VOLUME).
//
// Devices are named as Windows names them:
//   "\\.\PHYSICALDRIVE<n>"         the n-th whole disk of the host, numbered
//                                  as BlockDevices.h numbers them
//   "\\?\GLOBALROOT\Device\<name>" the block device <name> ("sda1"), the form
//                                  QueryDosDevice gives for a volume
//   "\\?\Volume{GUID}"             the block device behind that volume,
//                                  mounted or not (BlockDevices.h)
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
    DWORD mbrSignature = 0;                 // MBR disks
    GUID diskId{};                          // GPT disks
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
// The disk areas of a volume device, one per piece of the volume on a disk:
// a partition's own area; a RAID device's member data areas in slot order;
// a mapped device's underlying devices. ERROR_INVALID_FUNCTION for a device
// that lies on no disk.
DWORD GetVolumeDiskExtents(const std::wstring& device, std::vector<VolumeExtent>* extents);
// IOCTL_DISK_GET_LENGTH_INFO: the length of a device in bytes.
DWORD GetDeviceLength(const std::wstring& device, int64_t* length);
// The same for a device opened with OpenDevice; ERROR_INVALID_HANDLE for
// another handle.
DWORD GetDeviceLengthOfHandle(HANDLE device, int64_t* length);
// IOCTL_VOLUME_LOGICAL_TO_PHYSICAL: the disk and byte offset on it where a
// byte of the volume lies. ERROR_INVALID_PARAMETER for an offset outside the
// volume and for a parity layout; ERROR_NOT_SUPPORTED for a mapped device
// (sysfs does not tell its mapping).
DWORD VolumeLogicalToPhysical(const std::wstring& device, int64_t logical, DWORD* diskNumber, int64_t* physical);
// IOCTL_VOLUME_PHYSICAL_TO_LOGICAL: the byte of the volume that a byte of a
// disk holds (either side of a mirror answers). Failures as above; a disk byte
// outside the volume gives ERROR_INVALID_PARAMETER.
DWORD VolumePhysicalToLogical(const std::wstring& device, DWORD diskNumber, int64_t physical, int64_t* logical);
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

// The folder of the device files ("/dev" unless a test changed it).
std::string DeviceRoot();
// Tests: device files are looked for below devRoot ("" restores /dev).
void SetDeviceRootForTesting(const std::string& devRoot);

}  // namespace plat
