// CoreApi's call into RecoveryCore's disk onlining, bound by name from the
// library file at each call, so that a RecoveryCore without the operation
// answers with a code instead of a call through a null pointer.
#pragma once

#include <string>

#include "WinTypes.h"

namespace coreapi {

// RcOnlineDisks of the RecoveryCore library at libraryPath (an absolute
// path): its result, unchanged; the loader's code (ERROR_MOD_NOT_FOUND,
// ERROR_INVALID_PARAMETER for a relative path) when the library does not
// load, ERROR_PROC_NOT_FOUND when it lacks the operation. Failures are
// logged under "CoreApi".
DWORD OnlineDisksThrough(const std::wstring& libraryPath);

}  // namespace coreapi
