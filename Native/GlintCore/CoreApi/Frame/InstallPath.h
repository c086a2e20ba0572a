// The installation folder as CoreApi's callers of QxGetInstallPath use it.
#pragma once

#include <string>

#include "WinTypes.h"

namespace coreapi {

// The installation path (capacity: the characters the caller's Part asks
// for) with one trailing backslash or slash removed. 0; the error of the
// read; ERROR_NOT_FOUND for an empty path.
DWORD ReadInstallFolder(std::wstring* folder, DWORD capacity = 520);

}  // namespace coreapi
