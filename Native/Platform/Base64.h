// Base64 text of bytes: the standard alphabet (A-Z, a-z, 0-9, '+', '/'),
// no line breaks.
#pragma once

#include <cstddef>
#include <string>

namespace plat {

// With '=' padding to a multiple of four characters, or without any.
std::wstring Base64Encode(const void* data, size_t len, bool padded);
// Strict reading of len characters: blanks (space, tab, CR, LF) are skipped
// and '=' may only end the text. False for another character, for data after
// padding or for a dangling single character. The bytes are appended.
bool Base64Decode(const wchar_t* text, size_t len, std::string* bytes);
// Lenient reading up to the first NUL: every character outside the alphabet,
// padding included, is skipped; null reads as empty text.
std::string Base64DecodeLenient(const wchar_t* text);

}  // namespace plat
