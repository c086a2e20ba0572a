// The shell's path helpers on Windows paths held in buffers of MAX_PATH (260)
// characters, as the installer's callers use them: each works in place on a
// NUL-terminated buffer and never writes past MAX_PATH characters.
#pragma once

#include "WinTypes.h"

// Removes the arguments after the path: the text from the first blank outside
// double quotes on, and the blanks before it.
void PathRemoveArgsW(wchar_t* path);
// Removes the double quotes around a path that begins and ends with one.
void PathUnquoteSpacesW(wchar_t* path);
// Removes the last component and its separator ("C:\a\b.exe" -> "C:\a",
// "C:\b.exe" -> "C:\"); TRUE when something was removed.
BOOL PathRemoveFileSpecW(wchar_t* path);
// Cuts the path to its root ("C:\", "\\server\share", "\"); FALSE (path
// unchanged) for a relative path.
BOOL PathStripToRootW(wchar_t* path);
// Resolves "." and ".." components of source into destination (MAX_PATH); a
// ".." never climbs above the root. FALSE when the result does not fit.
BOOL PathCanonicalizeW(wchar_t* destination, const wchar_t* source);
// Joins folder and file with one separator into destination (MAX_PATH), a
// rooted file standing for itself; null when the result does not fit.
wchar_t* PathCombineW(wchar_t* destination, const wchar_t* folder, const wchar_t* file);
