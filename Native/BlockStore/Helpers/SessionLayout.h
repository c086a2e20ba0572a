// Names and paths of the session layout on a backup destination:
//   <root>\Index\S%010u.idx          the index file of a session (its content is
//                                    the session folder relative to the root)
//   <root>\ToPurge\S%010u.idx_step1/2 the index file while a purge works on it
//   <root>\ToPurge\CheckPointMark    the purge check-point mark
//   <root>\VStore\S%010u\            the session folder (the base folder is the stream's)
// and the small parsers that take session and disk numbers out of paths. The
// index-file operations are the BLIHelper members of Helpers/BLIHelper.h.
// No state, no locks; every function is safe on any thread.
#pragma once

#include <string>

#include "BlockStoreTypes.h"
#include "WinTypes.h"

// The largest index file a reader accepts (260 UTF-16 units).
constexpr DWORD kMaxIndexFileBytes = 520;

// "S%010u".
std::wstring SessionName(DWORD session);
// "disk%010u.Nox" for kDiskFormatNative, "disk%010u.VHD" for kDiskFormatVhd,
// "" for any other format.
std::wstring DiskImageName(DWORD disk, DWORD format);
// The link file name of a disk: "disk%010u.nox.mta" (the same for both formats).
std::wstring DiskLinkFileName(DWORD disk);
// "block%010u.ctf".
std::wstring MetaBlockFileName(DWORD block);
// folder followed by a backslash unless it already ends in '\' (or also '/' when slashToo).
std::wstring WithTrailingBackslash(const std::wstring& folder, bool slashToo = false);

// The session number of the folder component right before the last '\' of
// path ("S%010u", any case): 1 and *session when it scans; 0 when the path has
// too few separators or the component does not start with S and a digit;
// -1 for a component that ends right after its S.
int GetSessionNumberByFullPath(const std::wstring& path, DWORD* session);
// The disk number of a file name "disk%010u[.ext][.ext2]" (the last extension
// is dropped first, case ignored); *disk unchanged when nothing is read.
void GetDiskNumberFromPath(const std::wstring& path, DWORD* disk);
// The path of a file beside a disk image: its folder and "disk%010u" + ".Nox"
// (native TRUE) or ".idx" + suffix. FALSE (out unchanged) for a path without
// a folder or without a disk number.
BOOL GetDiskSideFilePath(const wchar_t* diskPath, std::wstring& out, BOOL native, const wchar_t* suffix);
// root + "\ToPurge\CheckPointMark" ('\' or '/' count as the root's end). FALSE
// and last error 87 for an empty root.
BOOL GetCheckPointMarkPath(const std::wstring& root, std::wstring& out);

// Reads an index file: its content (the session folder relative to the
// destination, up to the first zero unit) into *relative. 0; the open error;
// ERROR_INVALID_DATA for a file over kMaxIndexFileBytes or a content that is
// not a contained relative path (absolute, a drive, ".."); ERROR_HANDLE_EOF
// when the read came short. An empty content is valid (the root itself).
DWORD ReadSessionIndexFile(const std::wstring& indexPath, std::wstring* relative);
