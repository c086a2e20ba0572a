// What the disk file readers share: the disk number read from a file name,
// the open mode of a reader's own handle, and the one way a reader writes
// into a disk file (keeping the file's last-write time, so that a parent's
// time stamp stays valid for its children).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Files.h"
#include "IVHDFile.h"
#include "WinTypes.h"

// The disk number of a path: the ten digits after the last "disk" (case
// sensitive), whose low 32 bits are the id. who names the reader in the log
// lines ("VHD2" or "Normal VHD"). 0, or 0xFFFFFFFF when the name holds none.
DWORD ReaderDiskIdFromPath(const std::wstring& path, const char* who, DWORD* id);

// The open mode of a reader's file for the desired access (GENERIC_READ,
// GENERIC_WRITE or both) and the share mode: existing files only, always
// readable.
plat::OpenMode ReaderOpenMode(DWORD access, DWORD share, bool unbuffered);

// Where a native image's block index is unpacked: for an image on a
// snapshot volume of a remote standby conversion, the image's folder mapped
// into the conversion's local temporary folder, created, emptied of "*.idx"
// files and ended by a backslash; otherwise empty (beside the image). who
// names the caller in the log lines. 0, or the code of the folder's set-up.
DWORD StandbyIndexFolder(const std::wstring& imagePath, const wchar_t* who, std::wstring* folder);

// Writes size bytes at offset and leaves the file's last-write time as it
// was: read the time, write, flush, put the time back. *written gets the
// bytes written. 0 or the error of the last failing step; the caller compares
// *written with size itself.
DWORD WriteFileAndPreserveTimePos(plat::IFile& file, const void* buffer, DWORD size, DWORD* written, uint64_t offset);
