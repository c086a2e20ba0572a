// The standby functions' guest questions (libStandbyFuncs.so).
#pragma once

#include <string>

#include "WinTypes.h"

#pragma GCC visibility push(default)

extern "C" {

// The virtual machine guest identifier ("windows7_64Guest", ...) of the
// system this library runs on, derived from its product description. 1 when
// an identifier was found (note: 1 is success here), 0 otherwise; the
// identifier is left untouched when no description could be built.
DWORD GetGuestID(std::wstring& guestId);

}  // extern "C"

#pragma GCC visibility pop
