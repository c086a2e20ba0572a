// The session index files that the session store writes into the "Index"
// folder of a destination: "S%010d.idx", holding as UTF-16LE text (no
// byte-order mark, no terminator) the session folder's path relative to the
// destination, such as "VStore\S0000000003".
//
// The text comes from a file on the destination, so it is outside input: the
// readers here hand it out only when it names a folder inside the destination.
#pragma once

#include <cstdint>
#include <string>

#include "WinTypes.h"

// Readers take this many bytes of an index file (130 UTF-16 units).
constexpr size_t kSessionIndexReadBytes = 260;

// folder\Index\S%010d.idx (one separator between folder and "Index").
std::wstring SessionIndexFilePath(const std::wstring& folder, uint32_t sessionNumber);
// True and the number for a name of the form "S" + ten digits + ".idx" (case
// of the letters ignored).
bool ParseSessionIndexFileName(const std::wstring& name, uint32_t* sessionNumber);
// True and the number for a session folder name: "S" + ten digits.
bool ParseSessionFolderName(const std::wstring& name, uint32_t* sessionNumber);

// Reads the first maxBytes bytes of an index file as text (up to its first
// NUL). 0, the files layer's error, or ERROR_INVALID_DATA when the text is
// empty, does not stay inside the destination (a root, a drive, a ".."
// component) or names a folder other than the session's own (its last name
// is not the index file's name before the first dot). A leading separator is
// kept; it is harmless when joined.
DWORD ReadSessionIndexText(const std::wstring& indexFile, std::wstring* text, size_t maxBytes = kSessionIndexReadBytes);
// True when the index text names a folder inside the destination.
bool IsSessionIndexTextContained(const std::wstring& text);
// The destination folder joined with an index text: folder, one "\" unless the
// folder ends with "\" or "/" or the text starts with one, then the text.
std::wstring JoinSessionIndexText(const std::wstring& folder, const std::wstring& text);
