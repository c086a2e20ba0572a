// _waccess_s: whether a path exists and the caller may read or write it.
#pragma once

#include <string>

#include "WinTypes.h"

constexpr int kAccessExists = 0;
constexpr int kAccessWrite = 2;
constexpr int kAccessRead = 4;
constexpr int kAccessReadWrite = 6;

namespace plat {

// 0 when the path (file or folder) exists and the calling thread has the
// access of mode (kAccess*); ERROR_FILE_NOT_FOUND (or ERROR_PATH_NOT_FOUND)
// when it does not exist; ERROR_ACCESS_DENIED when the access is refused;
// ERROR_INVALID_PARAMETER for an empty path or another mode.
DWORD CheckAccess(const std::wstring& path, int mode);

}  // namespace plat
