// FormatMessage's insert language, for message texts kept by id (FORMAT_MESSAGE_FROM_STRING):
//   %1 .. %99    the argument of that number, by default a wide string
//   %n!type!     the same, formatted by the printf conversion type (Windows
//                conventions, as plat::Format: !d!, !u!, !x!, !08X!, !I64d!,
//                !hs! a narrow string, !s! a wide one, !c! a wide character)
//   %0           ends the text there
//   %n           a line break (CR LF)     %t  a tab      %r  a CR
//   %b or "% "   a blank                  %%  %.  %!     the character itself
// Arguments are read from the va_list in the order of their numbers, each by
// the type its inserts give it (every insert of one number must agree); an
// argument that no insert names is read as a pointer-sized value, as Windows
// does, so that the ones after it are found.
#pragma once

#include <cstdarg>
#include <string>

#include "WinTypes.h"

namespace plat {

// The text with its inserts replaced by the arguments, into *out (cut at
// maxChars characters). With args null the inserts stay as written
// (FORMAT_MESSAGE_IGNORE_INSERTS). 0, or ERROR_INVALID_PARAMETER for a null
// template, an insert number above 99, an unknown or disagreeing type, or a
// "%" at the end; *out is then left as it was.
DWORD FormatMessageText(const wchar_t* templ, va_list* args, std::wstring* out, size_t maxChars = 1 << 16);

}  // namespace plat
