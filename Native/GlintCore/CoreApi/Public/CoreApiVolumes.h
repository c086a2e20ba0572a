// The volumes of the machine CoreApi runs on: their file system, the
// deduplication test, and the volume information document of the backup
// source browse.
#pragma once

#include <string>

#include "WinTypes.h"

// File system types of QxGetFileSystemType.
constexpr DWORD kFsTypeOther = 0;
constexpr DWORD kFsTypeNone = 1;  // no file system the system recognises
constexpr DWORD kFsTypeNtfs = 2;
constexpr DWORD kFsTypeFat = 3;  // FAT12, FAT16
constexpr DWORD kFsTypeFat32 = 4;
constexpr DWORD kFsTypeExFat = 5;
constexpr DWORD kFsTypeTexFat = 6;
constexpr DWORD kFsTypeHpfs = 7;
constexpr DWORD kFsTypeReFs = 8;

#pragma GCC visibility push(default)
extern "C" {
// The file system type of the volume whose root (a drive root, mount path or
// volume GUID path; a backslash is added when missing) is path. 0, or the
// error of the volume information (ERROR_UNRECOGNIZED_VOLUME with type 1);
// E_INVALIDARG for a null path, *type then unchanged.
DWORD QxGetFileSystemType(const wchar_t* path, DWORD* type);
// Whether the volume (a volume GUID path) is a deduplicated NTFS volume; never
// the boot volume or the system partition.
bool QxIsDedupedNTFSVolume(std::wstring& volume);
}
#pragma GCC visibility pop

#include <cstdint>

#pragma GCC visibility push(default)
extern "C" {
// The volume information document of this machine for the backup source
// browse; detail 0 lists only the volumes that may be offered. toFile 0:
// *xml must be null, and receives the text (freed with
// ReleaseBrowseInformation), *length (when length is not null) its
// characters; the result is 0, or 0xFFFFFFFF when no text could be produced.
// toFile non-zero: *xml names the file to write (replaced), *xml and *length
// stay; the result is 0 or the error of the volume enumeration. A broken
// direction (a null *xml with toFile, a non-null one without) gives
// 0xFFFFFFFF. destination (may be null): the backup destination whose volume
// is marked (detail mode).
DWORD BrowseVolumeInforamtion(wchar_t** xml, uint32_t* length, int toFile, int detail, const wchar_t* destination);
// Frees a text of BrowseVolumeInforamtion and nulls the pointer. 0.
DWORD ReleaseBrowseInformation(wchar_t** xml);
// The application browse: only its arguments are checked (0xFFFFFFFF as above), else 0.
DWORD BrowseAppInforamtion(wchar_t** xml, uint32_t* length, int toFile);
}
#pragma GCC visibility pop
