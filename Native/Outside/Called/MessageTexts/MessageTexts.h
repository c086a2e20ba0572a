// MessageTexts: the message library that holds the user texts of the engine's
// own result codes, by string id (English build "libMessageTexts.ENU.so",
// loaded by absolute path from the installation folder).
#pragma once

#include "WinTypes.h"

extern "C" {

// Copies the text of a string id into buffer (capacity characters, always
// terminated, cut when longer). The characters copied; 0 with last error
// ERROR_RESOURCE_NAME_NOT_FOUND (1814) for an id without text, 87 for a null
// buffer or a capacity of 0.
DWORD MessageTextsLoadString(DWORD id, wchar_t* buffer, DWORD capacity);

}  // extern "C"

using PFN_MessageTextsLoadString = decltype(&MessageTextsLoadString);
