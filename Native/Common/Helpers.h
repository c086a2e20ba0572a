// Small string, path, GUID and time helpers shared by the engine libraries.
// Paths are Windows paths; functions with a fixed buffer keep to 259 characters.
#pragma once

#include <cstdarg>
#include <string>

#include "Errors.h"
#include "Files.h"
#include "WinTypes.h"

// An account text as Windows programs split it: "dom\user" -> dom, user; a
// user principal name (with "@") -> "", the whole text; a bare name -> ".",
// the name (the local accounts).
void SplitAccountName(const std::wstring& account, std::wstring* domain, std::wstring* user);

// printf into buffer, never past capacity characters (always terminated when capacity > 0).
int FormatStringW(wchar_t* buffer, size_t capacity, const wchar_t* format, ...);
// The same into a fixed buffer of 256 characters.
int FormatStringW(wchar_t (&buffer)[256], const wchar_t* format, ...);
// At most 1023 formatted characters.
std::wstring FormatWString(const wchar_t* format, ...);

// The local time as "%4d/%02d/%02d %02d:%02d:%02d:%03d"; nothing when buffer is
// null or capacity < 32.
void GetLogTimeText(wchar_t* buffer, size_t capacity);
void GetLogTimeText(char* buffer, size_t capacity);
// The same text for a given time.
std::wstring LogTimeText(const SYSTEMTIME& st);

// ANSI (UTF-8 here) <-> UTF-16 into fixed buffers: on failure or overflow the
// buffer is all zero; nothing happens for a null or empty argument.
void WStrToMbcsBuf(const wchar_t* text, char* buffer, size_t capacityBytes);
void MbcsToWStrBuf(const char* text, wchar_t* buffer, size_t capacityChars);
// 0, or 87 for a null or empty text.
DWORD MbcsToWStr(const char* text, std::wstring& out);
DWORD WStrToMbcs(const wchar_t* text, std::string& out);

// Signed decimal value of the leading digits (0 when none).
int64_t WStrToInt64(const std::wstring& text);
// The value's text in the radix (2..36); false for another radix.
BOOL Int64ToWStr(int64_t value, std::wstring& out, int radix);

void NewGuid(GUID& out);
// 36-character lower-case text without braces.
BOOL GuidToWStr(const GUID& guid, std::wstring& out);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in upper case (registry and file names).
std::wstring GuidToBracedUpper(const GUID& guid);
// Drops everything up to the first "{" and from the last "}", then parses; zero GUID when it does not parse.
GUID WStrToGuid(const std::wstring& text);

// One folder; an existing folder counts as success. Returns non-zero on success.
BOOL CreateDirectoryIfMissing(const wchar_t* path, const void* security = nullptr);
// The folder and its missing parents; non-zero on success (87 in the last error for null).
BOOL CreateFullDirectory(const wchar_t* path, const void* security = nullptr);
// True when the path (one trailing separator dropped) names an existing folder.
bool IsFolderExisting(const std::wstring& path);
// Removes one trailing backslash or slash in place.
void RemoveTrailingSlash(wchar_t* path);
// Removes the last backslash (or, without any, the last slash) when it is the last
// character of a string of at least two characters.
void TrimTrailingSlash(std::wstring& path);
// Deletes a folder's content (sub-folders too when asked) and the folder.
BOOL DeleteFolderTree(const wchar_t* path, BOOL withSubFolders);
// Folder compression has no counterpart here: 0 for an existing folder, 87 for an
// empty path, the lookup error otherwise.
DWORD SetFolderCompression(const wchar_t* path, BOOL on);
// The size of a file in bytes (64-bit), or 0 when it cannot be opened for reading.
uint64_t GetFileSizeByPath(const wchar_t* path);
