// Disk files and their chains of parents, the file-type test by magic, and
// paths in NT form.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

// 0 cannot tell, 1 not a native image (taken as a Microsoft VHD), 2 native image.
DWORD IsMSVHD(const std::wstring& path);
// Appends the disk file and, for a differencing VHD, its parents (child
// first). 0, 87, or a file error.
DWORD GetParentDiskList(const std::wstring& path, std::vector<std::wstring>* list);
// "\??\" before a drive path, "\??\UNC" before a server path.
std::wstring ToNtPath(const std::wstring& path);
// The decimal digits of the file name up to its first dot; -1 (as DWORD)
// without a backslash in the path.
DWORD DiskNumberFromFileName(const std::wstring& path);
