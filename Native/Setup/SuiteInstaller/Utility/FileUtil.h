// File and folder helpers of the installer, on Windows paths through the
// files layer. Tree walks never descend through a symbolic link: a link in a
// tree is removed, or copied, as the link itself.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

// Non-zero when the folder (the path, or its parent when isFile) exists afterwards.
BOOL CreateDirectoryRecursive(const wchar_t* path, bool isFile);
// 1 when the folder is gone afterwards.
int DeleteDirectoryTree(const wchar_t* folder);
// 0, or the last error met; 87 when either is null.
DWORD CopyDirectoryTree(const wchar_t* source, const wchar_t* target);
bool FileExists(const wchar_t* path);
// The absolute form of a path (at most 260 characters); the path unchanged
// when it cannot be completed; empty for an empty path.
std::wstring GetFullPath(const wchar_t* path);
// The text without the characters of set at either end.
std::wstring TrimChars(const std::wstring& text, const wchar_t* set);
void ParseIntegerList(const std::wstring& text, std::vector<int>* list);
// 1 when text held a decimal integer whose successor fits, now replaced by it.
int IncrementNumberText(std::wstring* text);
// The decimal reading of StrToIntExW: optional blanks and sign, digits; false
// when no digit comes or the value leaves 32 bits.
bool ParseDecimal(const std::wstring& text, int* value);
