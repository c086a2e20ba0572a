// Text at the edges of memory: UTF-16LE for everything that leaves memory,
// UTF-8 where the system says "ANSI code page", and printf formats written
// with the Windows conventions (%s of a wide format is a wide string, %I64d,
// "long" is 32 bits).
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "WinTypes.h"

namespace plat {

// std::wstring <-> UTF-16 code units. Invalid code points become U+FFFD.
std::u16string ToU16(std::wstring_view text);
std::wstring FromU16(std::u16string_view text);
// Reads a NUL-terminated UTF-16 field of at most maxUnits units (a fixed record field).
std::wstring FromU16Field(const char16_t* field, size_t maxUnits);
// Writes text into a fixed UTF-16 field of capacity units, always NUL-terminated;
// returns false (and writes an empty field) when the text does not fit.
bool ToU16Field(std::wstring_view text, char16_t* field, size_t capacity);

// std::wstring <-> UTF-8 (the "ANSI code page" of this build).
std::string ToUtf8(std::wstring_view text);
// Appends ToUtf8(text) to out.
void AppendUtf8(std::string& out, std::wstring_view text);
std::wstring FromUtf8(std::string_view text);
// Strict UTF-8 decoding: false when the bytes are not valid UTF-8.
bool FromUtf8Strict(std::string_view text, std::wstring* out);

// Little-endian UTF-16 bytes (as read from or written to a file) <-> text.
std::string ToUtf16LeBytes(std::wstring_view text);
std::wstring FromUtf16LeBytes(const void* bytes, size_t byteCount);

// Windows-style case handling: ordinal comparison after upper-casing each
// code point (the way the file system and the registry compare names).
wchar_t UpperChar(wchar_t c);
std::wstring ToUpper(std::wstring_view text);
std::wstring ToLower(std::wstring_view text);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
// Whether two Windows paths are one by their text: without case, and with
// or without trailing separators ("\\" or "/").
bool SamePathNoCase(std::wstring_view a, std::wstring_view b);
// A field of the kernel's mount and swap tables with its octal escapes
// ("\040" for a blank; tabs, newlines and backslashes alike) turned back
// into the characters they stand for.
std::string UnescapeOctal(std::string_view field);
// A narrow text without its leading and trailing blanks (space, tab, CR, LF).
std::string TrimBlanks(std::string_view text);
// A line "key = value" of the data root's tables (paths.conf, hosts.conf):
// key and value without their blanks; false for a blank line, a comment
// ("#" or ";" first) or a line without "=".
bool SplitTableLine(std::string_view line, std::string* key, std::string* value);
int CompareNoCase(std::wstring_view a, std::wstring_view b);
bool EqualsNoCaseA(std::string_view a, std::string_view b);

// printf with the Windows conventions. Wide form: %s and %c take wide
// arguments, %S and %C narrow ones, %hs a narrow string, %ls/%ws a wide one.
// Narrow form: the reverse. Both: %I64d/%I64u/%I64x take 64-bit values,
// %ld/%lu/%lx take 32-bit values, %Id/%Iu take size_t.
// The result holds at most maxChars characters (longer output is cut).
std::wstring FormatV(const wchar_t* format, va_list args, size_t maxChars = 1 << 20);
std::string FormatVA(const char* format, va_list args, size_t maxChars = 1 << 20);
std::wstring Format(const wchar_t* format, ...);
std::string FormatA(const char* format, ...);


}  // namespace plat
