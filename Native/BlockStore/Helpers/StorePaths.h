// Path helpers of the session store that the native image code uses: the
// installation root and the folder and file-name parts of Windows paths.
#pragma once

#include <string>

#include "WinTypes.h"

// 0 and the installation folder ending in a backslash (the configured install
// path, else two folders above the running program), or an error code.
DWORD GetInstallRoot(std::wstring& folder);
// The part of the path up to and including its last separator ("" when none).
std::wstring GetFolderOfPath(const std::wstring& path);
// The part of the path after its last separator (the whole path when none).
std::wstring GetFileNameOfPath(const std::wstring& path);
// The folder two levels above the path, ending in a backslash: for
// "D:\B\VStore\S0000000001\" (or without the final backslash) "D:\B\VStore\"
// is one level and "D:\B\" two. "" when the path has too few separators.
std::wstring GetUpperFolder(const std::wstring& path);
// The folder ending in a separator: a backslash is added unless it already
// ends in one of either kind; "" stays "".
std::wstring WithBackslash(std::wstring folder);
// The folder without its trailing separators (a lone separator is kept).
std::wstring WithoutSeparator(std::wstring folder);
