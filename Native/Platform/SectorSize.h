// Sector sizes of volumes and the alignment that direct (unbuffered) I/O on a
// file needs: what GetDiskFreeSpaceW's bytes per sector and the rules of
// FILE_FLAG_NO_BUFFERING were to the original.
#pragma once

#include <string>

#include "WinTypes.h"

namespace plat {

class IFile;

// Bytes per sector of the volume that holds path (the path itself need not
// exist; its nearest existing folder decides): the logical block size of the
// block device under the file system, or 512 for a file system without one
// (network, memory and overlay file systems), as Windows reports for shares.
// *volumeRoot (when given) receives the mount point, as a host path.
// ERROR_PATH_NOT_FOUND when no part of the path exists.
DWORD GetVolumeSectorSize(const std::wstring& path, DWORD* bytesPerSector, std::wstring* volumeRoot = nullptr);

// Tests: every volume reports this sector size (0 restores the real answers).
// Process-wide; safe to call at any time.
void SetSectorSizeOverride(DWORD bytesPerSector);

// The alignment direct I/O on file needs: of buffer addresses (*memoryAlign)
// and of file offsets and lengths (*offsetAlign). 1 and 1 for a file that is
// not unbuffered; 4096 and 4096 when the host does not say.
void GetDirectIoAlignment(const IFile& file, DWORD* memoryAlign, DWORD* offsetAlign);

// The block size of the file system under a direct file: a direct write that
// starts or ends inside one of its blocks takes the file system's slow road
// (the rest of a new block is zeroed, and such writes run one at a time). 0
// for a file that is not unbuffered, or when the host does not say.
DWORD GetDirectIoBlockSize(const IFile& file);

}  // namespace plat
