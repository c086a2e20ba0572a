// Block devices of the host: the disks with their partitions, and the block
// volumes (the devices that can hold a file system, mounted or not), as Windows
// told them through its disk and volume enumerations and the storage property
// queries.
//
// Facts come from sysfs ("block" for the disks, "class/block" and each disk's
// folder for partitions, "md" of a software RAID device for its layout), from
// libblkid (partition-table type and identity, file-system type, label and
// UUID, read from the device itself: no udev database is needed) and from the
// mount table. Tests point sysfs and the mount table at a fixture with
// SetVolumeFactsRootsForTesting (Volumes.h) and the device files at a folder
// with SetDeviceRootForTesting (Disks.h); libblkid reads ordinary image files
// there as it reads devices.
//
// Disks are numbered as "\\.\PHYSICALDRIVE<n>": the host's disks in name order
// first, then the attached loop devices (a loop device with a backing file is
// a virtual disk) in the order of their numbers. Memory, compressed-memory,
// network, device-mapper, RAID, optical and floppy devices are not disks;
// detached loop devices (size 0) neither.
//
// Everything here only reads: no query writes to a device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

namespace plat {

struct BlockPartition {
    std::string name;  // "sda1", "loop0p2", "nvme0n1p3"
    unsigned major = 0;
    unsigned minor = 0;
    DWORD number = 0;     // the partition number
    uint64_t start = 0;   // byte offset on the disk
    uint64_t length = 0;  // bytes
};

struct BlockDisk {
    std::string name;  // "sda", "loop3"
    DWORD number = 0;  // n of "\\.\PHYSICALDRIVE<n>"
    unsigned major = 0;
    unsigned minor = 0;
    uint64_t size = 0;                       // bytes
    DWORD sectorSize = 512;                  // logical block size
    bool removable = false;                  // sysfs "removable"
    bool readOnly = false;                   // sysfs "ro"
    DWORD busType = 0;                       // STORAGE_BUS_TYPE (Volumes.h)
    std::string vendor;                      // sysfs device/vendor, trimmed; may be empty
    std::string model;                       // sysfs device/model, trimmed; may be empty
    std::string serial;                      // sysfs device/serial or serial; may be empty
    std::string tableType;                   // libblkid PTTYPE: "dos", "gpt", ... ; empty: none found
    std::string tableId;                     // libblkid PTUUID: "1234abcd" (MBR), GUID text (GPT)
    std::vector<BlockPartition> partitions;  // in number order
};

// What libblkid finds on a device.
struct FileSystemFacts {
    std::string type;     // "ext4", "vfat", "ntfs", ...; empty: none found
    std::string version;  // "FAT32", "1.0", ... (may be empty)
    std::string label;
    std::string uuid;
    std::string partUuid;      // PARTUUID of a partition: "1234abcd-01" or a GUID
    uint32_t clusterSize = 0;  // bytes per cluster (FAT, exFAT, NTFS) or block (ext2/3/4); 0: unknown
};

// The name Windows gives a file system (GetVolumeInformationW): "NTFS",
// "FAT32", "FAT" (FAT12 and FAT16), "exFAT", "ReFS", "UDF", "CDFS"; other
// types keep libblkid's name ("ext4"); empty without a file system.
std::wstring WindowsFileSystemName(const FileSystemFacts& facts);

// Space of a mounted file system (GetDiskFreeSpaceExW, GetDiskFreeSpaceW).
struct MountSpace {
    uint64_t totalBytes = 0;
    uint64_t freeBytes = 0;       // free in all
    uint64_t availableBytes = 0;  // free for a caller without privileges
    uint32_t blockSize = 0;       // the file system's fragment (cluster) size
};
// ERROR_PATH_NOT_FOUND when the host path does not exist.
DWORD GetMountSpace(const std::string& hostPath, MountSpace* space);

}  // namespace plat

// The space of the file system holding a Windows path (mapped by the files
// layer): free for the caller, in all, and free in all. Each output may be
// null. FALSE with the host's error when the path does not exist.
BOOL GetDiskFreeSpaceExW(const wchar_t* directory, uint64_t* freeToCaller, uint64_t* totalBytes,
                         uint64_t* totalFreeBytes);

namespace plat {

// The names of the whole disks in disk-number order.
std::vector<std::string> WholeDiskNames();

// Every disk, in number order. ERROR_FILE_NOT_FOUND when sysfs has no "block"
// folder. A disk whose device cannot be read (not root) is still listed,
// without table type and identity.
DWORD ListBlockDisks(std::vector<BlockDisk>* disks);
// One disk by number; ERROR_FILE_NOT_FOUND for no such disk.
DWORD GetBlockDisk(DWORD number, BlockDisk* disk);
// The partitions sysfs knows of a disk ("sda"), in number order, without
// reading the device. ERROR_FILE_NOT_FOUND for an unknown disk.
DWORD ListDiskPartitions(const std::string& diskName, std::vector<BlockPartition>* partitions);
// The resolved sysfs folder of a block device name ("sda1", "md0").
// ERROR_FILE_NOT_FOUND for an unknown name or one that is not one component.
DWORD SysfsFolderOfDevice(const std::string& deviceName, std::string* folder);

// Reads length bytes at offset of the device file named (read-only open).
// ERROR_FILE_NOT_FOUND without the device, ERROR_HANDLE_EOF when it ends
// first, ERROR_INVALID_NAME for a name that is not one path component.
DWORD ReadDeviceBytes(const std::string& deviceName, uint64_t offset, void* buffer, size_t length);

// libblkid's superblock and partition-entry probe of the device file named
// (a name below the device root, "loop0p1"). ERROR_FILE_NOT_FOUND without the
// device, ERROR_ACCESS_DENIED when it cannot be opened, ERROR_INVALID_NAME for
// a name that is not one path component. A device without a known file system
// answers ERROR_SUCCESS with an empty type.
DWORD ProbeFileSystem(const std::string& deviceName, FileSystemFacts* facts);

// The partitions of a disk held in a host file (a raw disk image, or a block
// device by its path) as libblkid reads its partition table, each with what
// libblkid finds on it; a disk without a partition table is one volume that
// spans it. Reads only.
struct ImagePartition {
    DWORD number = 0;       // the table's partition number; 0 for a disk without a table
    uint64_t start = 0;     // byte offset on the disk
    uint64_t length = 0;    // bytes
    std::string entryUuid;  // the entry's unique id: a GUID text (GPT), "1234abcd-01" (MBR); empty without a table
    std::string entryType;  // the entry's type: a GUID text (GPT), "0x83" (MBR)
    std::string entryName;  // the entry's name (GPT); may be empty
    FileSystemFacts fs;     // an empty type: no file system found
};
struct DiskImageFacts {
    uint64_t size = 0;
    std::string tableType;                   // libblkid PTTYPE: "gpt", "dos"; empty: no table
    std::string tableId;                     // libblkid PTUUID
    std::vector<ImagePartition> partitions;  // in table order; one entry (number 0) without a table
};
// ERROR_FILE_NOT_FOUND for a missing file, the open error otherwise;
// ERROR_INVALID_DATA when libblkid cannot read the table it finds.
DWORD ProbeDiskImage(const std::string& hostPath, DiskImageFacts* facts);

// How a RAID device lays its members out (sysfs "md" folder).
enum class VolumeLayoutKind { Single, Linear, Striped, Mirror, Parity, Unknown };

struct LayoutMember {
    DWORD diskNumber = 0;
    uint64_t diskOffset = 0;  // where the member's data starts on its disk, bytes
    uint64_t length = 0;      // bytes of data the member holds
};

struct VolumeLayout {
    VolumeLayoutKind kind = VolumeLayoutKind::Single;
    uint64_t stripeSize = 0;            // bytes per chunk of a striped or parity layout
    std::vector<LayoutMember> members;  // in slot order
};

// The layout of the block device named: one member for a partition or a
// whole disk; the members of a RAID device in slot order (linear, raid0,
// raid1, raid4/5/6 as Parity, others Unknown); a mapped device (device-mapper)
// lists its underlying devices as members of an Unknown layout, since sysfs
// does not tell its mapping. Members that are RAID or mapped devices
// themselves are replaced by their own members (a few levels deep).
// ERROR_FILE_NOT_FOUND for an unknown name,
// ERROR_INVALID_FUNCTION when a member lies on no disk.
DWORD GetVolumeLayout(const std::string& deviceName, VolumeLayout* layout);

struct BlockVolume {
    std::string device;  // "sda1", "loop0p2", "md0", or a disk without a partition table
    unsigned major = 0;
    unsigned minor = 0;
    uint64_t length = 0;     // bytes
    bool removable = false;  // of the disk beneath
    bool optical = false;    // an optical drive (sr*)
    std::wstring guid;       // "{xxxxxxxx-...}", lower case
    FileSystemFacts fs;
    std::vector<std::string> mountPoints;  // host mount points, in mount order
};

// The block volumes: every partition of a disk, every disk without
// partitions, every RAID and mapped device that no other device holds, every
// optical drive with a medium (removable); in disk order, partitions in
// number order, RAID, mapped and optical devices last by name. A mounted volume is named by the GUID of its last mount
// (VolumeGuidOfMount), so that every path query agrees; an unmounted one by
// the GUID its mount as "/dev/<device>" with its file-system type would get.
DWORD ListBlockVolumes(std::vector<BlockVolume>* volumes);
// The block volume a volume GUID path ("\\?\Volume{GUID}", with or without
// more behind it) names. ERROR_FILE_NOT_FOUND for an unknown volume,
// ERROR_INVALID_PARAMETER for another path.
DWORD FindBlockVolume(const std::wstring& volumeGuidPath, BlockVolume* volume);

}  // namespace plat
