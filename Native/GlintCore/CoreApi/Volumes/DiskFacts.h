// The physical disks under a volume of this machine: which disks hold it, how
// a disk is partitioned, how large it is, on which bus it sits, whether the
// volume lies on a disk of 2 TiB or more, and whether it lies on a virtual
// disk that the system attached from a disk image file. Each call opens the
// devices it needs and asks them anew; nothing is cached.
//
// Volumes are named by their volume GUID path ("\\?\Volume{GUID}\") or any
// other device path the disks layer opens (Disks.h); one trailing backslash
// is removed before a volume is opened. Disks are "\\.\PhysicalDrive<n>".
// Log lines go to CoreApi's main log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Disks.h"
#include "Handle.h"
#include "WinTypes.h"

namespace nsWriterMetadataManager {

// GetDiskType answers.
constexpr uint32_t kDiskTypeNone = 0;  // no partition, not readable, not classified
constexpr uint32_t kDiskTypeRaw = 1;   // no partition table
constexpr uint32_t kDiskTypeBasicMbr = 2;
constexpr uint32_t kDiskTypeDynamicMbr = 3;  // a partition of type 0x42
constexpr uint32_t kDiskTypeBasicGpt = 4;
constexpr uint32_t kDiskTypeDynamicGpt = 5;  // a partition of the LDM data type

constexpr uint64_t kTwoTiB = 1ull << 41;

// One disk extent of a volume (DISK_EXTENT).
struct DiskExtent {
    uint32_t DiskNumber = 0;
    int64_t StartingOffset = 0;
    int64_t ExtentLength = 0;
};

// A disk's partition style (0 MBR, 1 GPT, 2 RAW) and identity: the MBR
// signature in the first four bytes, or the GPT disk GUID.
struct DiskIdentity {
    uint32_t PartitionStyle = 2;
    uint8_t Id[16] = {};
};
static_assert(sizeof(DiskIdentity) == 20);

// A device handle that closes itself.
class DeviceHandle {
public:
    DeviceHandle() = default;
    ~DeviceHandle();
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;
    // Opens the device (read, or read and write), without one trailing
    // backslash. 0 or the open's error.
    DWORD Open(const std::wstring& device, bool write = false);
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Opens and lays out disk number; the disk type in *type (0 first). The open's
// error is logged and returned; a layout that cannot be read gives 0 and type 0.
DWORD GetDiskType(uint32_t diskNumber, uint32_t* type);
// The storage bus type (Volumes.h) of the disk under a volume; the open's or
// the query's error is logged and returned, *busType then unchanged.
DWORD GetDriveBusType(const std::wstring& volume, uint32_t* busType);
// The length of an open device. E_INVALIDARG for INVALID_HANDLE_VALUE; the
// query's error is logged and returned.
DWORD GetDiskLengthByHandle(HANDLE device, uint64_t* length);
// The length of a device path; the open's error is returned unlogged.
DWORD GetDiskLength(const std::wstring& device, uint64_t* length);
// Appends the volume's extents to *extents in the system's order. The open's
// error is returned; a volume on no disk gives no extent.
DWORD GetVolumeDiskExtents(const std::wstring& volume, std::vector<DiskExtent>* extents);
// One identity per extent of the volume, in extent order (a disk twice for two
// extents on it); a disk that cannot be read gives an identity of style RAW
// and zeros. 0.
DWORD GetDiskIdentitiesOfVolume(const std::wstring& volume, std::vector<DiskIdentity>* identities);
// True when an MBR identity of the volume has the signature of the first four
// bytes of an entry of list, or a GPT identity the GUID of an entry.
bool IsAnyDiskInList(const std::vector<DiskIdentity>& volumeDisks, const std::vector<DiskIdentity>& list);
// The identities of the machine's virtual disks: the disks the system attached
// from a disk image file (loop devices with a backing file), Hyper-V guest
// SCSI disks excepted. ERROR_FILE_NOT_FOUND, with an empty list, when the
// machine's disks cannot be listed; else 0.
DWORD GetVirtualDiskSignatureByReg(std::vector<DiskIdentity>* identities);
// Whether the device instance under HKLM at registryPath is a SCSI disk of a
// Hyper-V guest: its "ContainerID" is {00000000-0000-0000-ffff-ffffffffffff},
// or its instance name (after the last '#', else the last '\') is not empty
// and does not begin with '2'. False for null.
bool IsHyperVScsiDisk(const wchar_t* registryPath);
// Whether the volume lies on one of the disks of list (null: of
// GetVirtualDiskSignatureByReg).
bool IsVolumeOnVirtualDisk(const std::wstring& volume, const std::vector<DiskIdentity>* list);
// Whether one of the volume's disks holds 2 TiB or more. False for null.
bool IsVolumeOn2TDisk(const wchar_t* volume);

// The disk path of a disk number: "\\.\PhysicalDrive<n>".
std::wstring PhysicalDrivePath(uint32_t diskNumber);
// The device path of a volume name without one trailing backslash.
std::wstring VolumeDevicePath(const std::wstring& volume);

}  // namespace nsWriterMetadataManager
