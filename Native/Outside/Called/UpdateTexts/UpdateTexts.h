// UpdateTexts: the language library of the update manager's own texts
// (application names, download and error messages), by string id (English
// build "libUpdateTexts.ENU.so", in the update manager's folder). Texts use
// FormatMessage inserts (%1, %2, ...).
#pragma once

#include "WinTypes.h"

extern "C" {

// Copies the text of a string id into buffer (capacity characters, always
// terminated, cut when longer). The characters copied; 0 with last error
// ERROR_RESOURCE_NAME_NOT_FOUND (1814) for an id without text, 87 for a null
// buffer or a capacity of 0.
DWORD UpdateTextsLoadString(DWORD id, wchar_t* buffer, DWORD capacity);

}  // extern "C"

using PFN_UpdateTextsLoadString = decltype(&UpdateTextsLoadString);
