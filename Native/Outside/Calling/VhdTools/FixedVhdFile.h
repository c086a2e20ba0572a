// The reader of a fixed VHD file.
#pragma once

#include "IVHDFile.h"
#include "WinTypes.h"

// 0 and *reader; ERROR_NOT_SUPPORTED when the file is no fixed VHD; the open's code.
DWORD OpenFixedVhdFile(const wchar_t* path, DWORD access, DWORD share, IVHDFile** reader);
