// The installation folder as CoreApi's callers of QxGetInstallPath use it.
#pragma once

#include <string>

#include "WinTypes.h"

namespace coreapi {

// The installation path (capacity: the characters the caller's Part asks
// for) with one trailing backslash or slash removed. 0; the error of the
// read; ERROR_NOT_FOUND for an empty path.
DWORD ReadInstallFolder(std::wstring* folder, DWORD capacity = 520);

// The engine's own folder of diagnostic copies (job scripts, browse results):
// <install>\QxTemp, created when missing and made owner-only again when it
// was left from before. 0, or the error of the install path or the folder.
DWORD OpenDebugFolder(std::wstring* folder);

}  // namespace coreapi
