// The disk file reader factory: looks at a file and returns the reader that
// fits it, initialised (a dynamic or differencing VHD by a footer with a
// sound checksum, else a native image by its header's magic and type, plain
// or differencing by its parent path fields).
#pragma once

#include "IVHDFile.h"
#include "WinTypes.h"

class CVHDFileCreator {
public:
    // path: the disk file; access: GENERIC_READ / GENERIC_WRITE as the
    // reader's file is to be opened; share: its share mode; encryption: the
    // 64-byte record for a native image (may be null). 0 and *reader (the
    // caller's, ended with Release), or the code with *reader null;
    // 0x80070057 for a null reader pointer or an empty path; 0xFFFFFFFF when
    // no reader fits the file.
    static DWORD Open(const wchar_t* path, DWORD access, DWORD share, const BYTE* encryption, IVHDFile** reader);
};
