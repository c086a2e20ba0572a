// Session disk files opened for reading through VhdTools: the reader of the
// native image or VHD file (IVHDFile), given by the engine's disk library.
#pragma once

#include "IVHDFile.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)

extern "C" {

// Opens path with access (0x80000000 read, 0x40000000 write) and share mode;
// encryption is the 64-byte image encryption record or null. 0 and *reader
// (ended with its Release); 0x80070057 for a null argument; else the reader's
// code, ERROR_SHARING_VIOLATION (32) when another holder excludes the open.
// Native images and dynamic or differencing VHDs are read by the engine's
// readers, fixed VHDs by our own.
DWORD CreateVHDFileEx(const wchar_t* path, DWORD access, DWORD share, const BYTE* encryption, IVHDFile** reader);
// CreateVHDFileEx for reading, shared for reading and writing.
DWORD CreateVHDFile(const wchar_t* path, const BYTE* encryption, IVHDFile** reader);

}  // extern "C"

#pragma GCC visibility pop
