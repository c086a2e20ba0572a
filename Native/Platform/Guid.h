// The text forms of a GUID: "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", the first
// three fields most significant digit first, as Windows prints them, bare or
// in braces, in either case.
#pragma once

#include <string>
#include <string_view>

#include "WinTypes.h"

namespace plat {

// A new random GUID (version 4, variant 1, as CoCreateGuid makes them); zero
// when the system has no random bytes to give.
GUID NewGuid();

enum class GuidCase { kLower, kUpper };
enum class GuidBraces { kBare, kBraced };

// The 36 characters of the GUID (38 with braces).
std::wstring GuidToText(const GUID& guid, GuidCase letters = GuidCase::kLower, GuidBraces braces = GuidBraces::kBare);

// The 36-character form, or the 38-character braced form where braces allow
// it, hexadecimal digits in either case; false (and *out untouched) for any
// other text.
bool ParseGuid(std::wstring_view text, GUID* out, GuidBraces braces);

}  // namespace plat
