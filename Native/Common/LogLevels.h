// The levels of the module log's lines. A module writes a line when its level
// is at most the module's own level (registry value
// "SOFTWARE\ZQ\ZQ Lumeno Nox\Debug\<module>", default kLogInfo).
#pragma once

#include "WinTypes.h"

inline constexpr DWORD kLogError = 0;    // a failure
inline constexpr DWORD kLogWarning = 1;  // something went wrong and was got round
inline constexpr DWORD kLogInfo = 2;     // progress
inline constexpr DWORD kLogVerbose = 3;  // more detail
inline constexpr DWORD kLogDetail = 4;   // the finest detail
// BlockStore's trace lines only: a failure written as "[WIN32 ERROR]text".
inline constexpr DWORD kLogWin32Error = 5;
