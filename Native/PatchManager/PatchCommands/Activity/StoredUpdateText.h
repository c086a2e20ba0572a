// An update text as the update-text library stores it, inserts unformatted.
#pragma once

#include <string>

#include "WinTypes.h"

namespace patch {

// The text of the string id; false when the library is not loaded or has none.
bool StoredUpdateText(DWORD stringId, std::wstring* text);

}  // namespace patch
