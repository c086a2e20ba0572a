// Facts of one volume of this machine: file system, deduplication, shortest
// mount path and label, boot volume, system partition, recovery partition,
// page files, the backup destination, drive kind, layout over its disks and
// basic or dynamic. Disk questions go to DiskFacts.h.
//
// A volume is named by its volume GUID path with a trailing backslash, as
// the volume enumeration gives it, unless a function says otherwise. The
// predicates answer false on any failure. Log lines go to CoreApi's main log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CoreApiVolumes.h"
#include "WinTypes.h"

namespace nsWriterMetadataManager {

// GetVolumeDriveKind answers.
constexpr uint32_t kDriveKindUnknown = 0;
constexpr uint32_t kDriveKindNoRoot = 1;
constexpr uint32_t kDriveKindRemovable = 2;
constexpr uint32_t kDriveKindFloppy = 3;
constexpr uint32_t kDriveKindFixed = 4;
constexpr uint32_t kDriveKindFixedUsb = 5;
constexpr uint32_t kDriveKindRemote = 6;
constexpr uint32_t kDriveKindCdRom = 7;
constexpr uint32_t kDriveKindRamDisk = 8;

// GetVolumeLayout answers.
constexpr uint32_t kLayoutUnknown = 0;
constexpr uint32_t kLayoutSimple = 1;
constexpr uint32_t kLayoutMirror = 2;
constexpr uint32_t kLayoutSpanned = 3;
constexpr uint32_t kLayoutStriped = 4;
constexpr uint32_t kLayoutRaid5 = 5;

// GetVolumeType answers.
constexpr uint32_t kVolumeTypeUnknown = 0;
constexpr uint32_t kVolumeTypeBasic = 1;
constexpr uint32_t kVolumeTypeDynamic = 2;

// The file system type of a file system name ("NTFS", "FAT32", ...).
DWORD FileSystemTypeOfName(const std::wstring& name);

// The shortest of the volume's mount paths (the first of equal length), empty
// when it has none. 0, E_INVALIDARG for null, or the error of the listing.
DWORD GetShortestVolumePath(const wchar_t* volume, std::wstring* path);
// The label of the volume (the name as given).
bool GetVolumeLabel(const std::wstring& volume, std::wstring* label);
// Whether the volume holds the system folder.
bool IsBootVol(const std::wstring& volume);
// The system partition's device name ("\Device\sda1"): the "SystemPartition"
// value of HKLM "SYSTEM\Setup" when the setup recorded one, else the host's
// own (the file system the boot manager starts from). 0 or the error.
DWORD GetSystemPartition(std::wstring* device);
// Whether the volume's device is the device named (ignoring case). False for
// null arguments or a volume name of fewer than 5 characters.
bool IsVolumeOfDevice(const wchar_t* device, const wchar_t* volume);
bool IsSystemPartition(const std::wstring& volume);
// Whether a page file lies on the drive a drive text names ("C:" or "C:\"):
// the text occurs, case-sensitively, in one of the page files as the system
// lists them ("\??\C:\pagefile.sys"). An empty text or one of 4 characters or
// more answers false at once. 0, or the error of reading the host's list.
DWORD IsPageFileInVolume(const std::wstring& text, bool* answer);
// Whether one of the host's paging areas lies on the volume: a swap file in
// its file system, or the volume's own device as a swap partition.
bool VolumeHoldsPageFile(const std::wstring& volume);
// Whether the volume is a Windows recovery partition of a GPT disk; its
// partition name (at most 36 characters) in *name when it is.
bool IsUefiRecoveryVol(const std::wstring& volume, std::wstring* name);
// The drive kind of the volume (0 first). 0; E_INVALIDARG for null.
DWORD GetVolumeDriveKind(const wchar_t* volume, uint32_t* kind);
// The layout of the volume over its disks. E_INVALIDARG for null; the error of
// the open or the length; else 0 (layout 0 when the extents cannot be read).
DWORD GetVolumeLayout(const wchar_t* volume, uint32_t* layout);
// Basic or dynamic. The error of the open or of the extents, else 0.
DWORD GetVolumeType(const std::wstring& volume, uint32_t* type);
// Whether the volume holds the destination or a destination chained to it
// (CoreFuncs' QxGetLocalDestVolPath).
bool IsBackupDestVolume(const std::wstring& volume, const std::wstring& destination);

}  // namespace nsWriterMetadataManager
