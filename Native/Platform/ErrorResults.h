// How a BOOL call of the platform reports a result through the thread's last
// error (Errors.h).
#pragma once

#include "WinTypes.h"

namespace plat {

// Sets the thread's last error to code and answers FALSE.
BOOL FailWith(DWORD code);
// TRUE for ERROR_SUCCESS, leaving the last error as it was; FailWith(code)
// for any other code.
BOOL TrueUnless(DWORD code);

}  // namespace plat
