// Volumes: the host's mounted file systems and the devices behind them, as
// Windows told them through GetDriveTypeW, GetVolumeNameForVolumeMountPointW
// and the storage property query (IOCTL_STORAGE_QUERY_PROPERTY).
//
// Facts come from the mount table (/proc/self/mountinfo) and from sysfs
// (/sys/dev/block/MAJOR:MINOR and the device folders it links to). Tests point
// both at files of their own (SetVolumeFactsRootsForTesting).
//
// What counts as a volume: the mounted file system that holds a path. A drive
// letter's root (X:\) is the volume that holds the drive's host folder; a
// share (\\server\share) is remote by its name.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

// GetDriveTypeW answers.
constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

// STORAGE_BUS_TYPE values.
constexpr DWORD BusTypeUnknown = 0;
constexpr DWORD BusTypeScsi = 1;
constexpr DWORD BusTypeAta = 3;
constexpr DWORD BusType1394 = 4;
constexpr DWORD BusTypeUsb = 7;
constexpr DWORD BusTypeSata = 11;
constexpr DWORD BusTypeSd = 12;
constexpr DWORD BusTypeVirtual = 14;
constexpr DWORD BusTypeFileBackedVirtual = 15;
constexpr DWORD BusTypeNvme = 17;

namespace plat {

struct MountEntry {
    std::string mountPoint;  // host path, escapes of the table undone
    std::string source;      // "/dev/sdb1", "server:/export", "//server/share", "tmpfs", ...
    std::string fsType;      // "ext4", "nfs4", "cifs", "fuse.sshfs", ...
    unsigned major = 0;      // the file system's device number (st_dev)
    unsigned minor = 0;
};

// Every mount of the host, in mount order. ERROR_FILE_NOT_FOUND when the table
// cannot be read.
DWORD ReadMountTable(std::vector<MountEntry>* mounts);
// The mount that holds a host path (or, when the path does not exist, its
// nearest existing folder): the longest mount point that contains the path's
// resolved form; of equal ones the last mounted. ERROR_PATH_NOT_FOUND when
// nothing of the path exists, ERROR_FILE_NOT_FOUND without a mount table.
DWORD FindMountOfHostPath(const std::string& hostPath, MountEntry* mount);
// Network file systems (NFS, SMB/CIFS, SSHFS, 9P, Ceph, GlusterFS, ...).
bool IsRemoteFileSystemType(const std::string& fsType);

struct BlockDeviceFacts {
    bool removable = false;  // the medium is removable (sysfs "removable")
    DWORD busType = BusTypeUnknown;
    std::string devicePath;  // the resolved sysfs folder of the device
};
// Facts of the block device MAJOR:MINOR, taken from the whole disk for a
// partition and from the first underlying device for a mapped one (LVM, LUKS).
// ERROR_FILE_NOT_FOUND when sysfs knows no such block device.
DWORD GetBlockDeviceFacts(unsigned major, unsigned minor, BlockDeviceFacts* facts);

// The volume GUID that names a mount in "\\?\Volume{GUID}\" paths: derived
// from the mount's device number, source and type, so it stays the same for
// the life of the mount.
std::wstring VolumeGuidOfMount(const MountEntry& mount);
// True for a volume GUID path, "\\?\Volume{GUID}" or "\??\Volume{GUID}" (the
// prefix in any case), with or without what follows it.
bool IsVolumeGuidPath(const std::wstring& path);

// The volume GUID path ("\\?\Volume{GUID}\", with the backslash) of the mount
// that holds a path (a Windows path, or a host path). ERROR_PATH_NOT_FOUND when
// nothing of it exists; ERROR_NOT_SUPPORTED for a share (no volume GUID).
DWORD GetVolumeGuidPathOfPath(const std::wstring& path, std::wstring* volumeName);
// The storage bus type of the device behind a volume GUID path
// ("\\?\Volume{GUID}", with or without the trailing backslash).
// ERROR_FILE_NOT_FOUND for an unknown volume, ERROR_NOT_SUPPORTED for a volume
// without a block device (network, memory and overlay file systems).
DWORD GetStorageBusTypeOfVolume(const std::wstring& volumeName, DWORD* busType);

// Tests: reads the mount table from mountInfoPath and sysfs below sysRoot
// (empty strings restore /proc/self/mountinfo and /sys).
void SetVolumeFactsRootsForTesting(const std::string& mountInfoPath, const std::string& sysRoot);
// The sysfs root the facts are read from ("/sys" unless a test changed it).
std::string VolumeFactsSysRoot();

// The mount that a volume GUID path ("\\?\Volume{GUID}", with or without
// more behind it) names: the last mount with that GUID. ERROR_FILE_NOT_FOUND
// for an unknown volume, ERROR_INVALID_PARAMETER for another path.
DWORD FindMountOfVolumeGuidPath(const std::wstring& volumePath, MountEntry* mount);

// ---- Mount points of volumes ----------------------------------------------------------
//
// A volume is mounted on an empty folder (SetVolumeMountPointW) by turning
// the folder into a link to the volume's host mount point, so the files layer
// reaches the volume through it; the machine's list of such folders is kept
// in <data root>/volume-mountpoints (owner-only).

// The mount points of a volume, as GetVolumePathNamesForVolumeNameW lists them:
// the drive roots ("X:\") whose host folder is the volume's mount point, the
// folders a volume was mounted on ("C:\Windows\TEMP\{...}\"), and the host's
// own mount points of the volume ("/mnt/stick/"); none for a volume of a block
// device that nothing mounts (BlockDevices.h). ERROR_FILE_NOT_FOUND for an
// unknown volume, ERROR_INVALID_NAME for a name that is no volume GUID path.
DWORD ListVolumeMountPoints(const std::wstring& volumeName, std::vector<std::wstring>* mountPoints);

}  // namespace plat

// "C:\Windows": the folder the system's own files and temporary folders live in.
UINT GetWindowsDirectoryW(wchar_t* buffer, UINT size);
// The list above as a double-NUL-terminated list; ERROR_MORE_DATA (and the
// needed length in *returnLength) when the buffer is too small.
BOOL GetVolumePathNamesForVolumeNameW(const wchar_t* volumeName, wchar_t* buffer, DWORD length, DWORD* returnLength);
// Mounts a volume ("\\?\Volume{GUID}\") on an existing empty folder (a path
// ending in a backslash). ERROR_DIR_NOT_EMPTY for a folder that holds anything
// or is a mount point already; ERROR_INVALID_NAME without the final
// backslashes; ERROR_FILE_NOT_FOUND for an unknown volume.
BOOL SetVolumeMountPointW(const wchar_t* folder, const wchar_t* volumeName);
// Removes a mount point set above; the empty folder stays.
// ERROR_NOT_A_REPARSE_POINT for a folder that is no mount point.
BOOL DeleteVolumeMountPointW(const wchar_t* folder);

// The type of the volume that holds the path (Windows asks for a root; any
// path inside a volume is answered here, so that a destination folder gets its
// volume's type). Null or empty: the current folder's volume. A share
// (\\server\share\...) and a drive letter that the calling logon session
// mapped to a share (ShareConnections.h) answer DRIVE_REMOTE; a path of which nothing exists
// DRIVE_NO_ROOT_DIR. Otherwise DRIVE_REMOTE for a network file system,
// DRIVE_RAMDISK for a memory one, DRIVE_CDROM for an optical medium,
// DRIVE_REMOVABLE for a removable medium, else DRIVE_FIXED. The volume GUID
// path of a block volume that nothing mounts answers its device's kind.
UINT GetDriveTypeW(const wchar_t* rootPath);
// The volume GUID path ("\\?\Volume{GUID}\") of a mount point: a drive root
// (X:\), a host mount point, or a volume GUID path itself. FALSE with
// ERROR_INVALID_PARAMETER for any other path (a share too),
// ERROR_FILENAME_EXCED_RANGE when bufferLength (characters, terminator
// included) is too small.
BOOL GetVolumeNameForVolumeMountPointW(const wchar_t* mountPoint, wchar_t* volumeName, DWORD bufferLength);
