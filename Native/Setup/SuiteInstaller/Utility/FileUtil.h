// File and folder helpers of the installer, on Windows paths through the
// files layer. Tree walks never descend through a symbolic link: a link in a
// tree is removed, or copied, as the link itself (plat's BeneathTree.h).
// Folders made here are readable by every account (0755).
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

// A path of a file or folder operation held beneath the folder that holds it:
// one of the installer's roots (the folders the path macros name: the
// installation, working, Windows, system, program-files, temporary and log
// folders) and the name below it, walked from there with no link followed.
struct RootedPath {
    std::wstring root;      // the root folder, as its macro holds it
    std::wstring relative;  // the name below it; "." and ".." resolved; empty: the root itself
};
// The longest of the roots that the expanded path begins with, as written
// (compared without case; a root's host form also counts for a host path),
// and what follows it, which may not climb above it. ERROR_BAD_PATHNAME when
// the path begins with no root or climbs out of it.
DWORD ResolveBeneathRoots(const std::wstring& path, RootedPath* out);
// A name (used as written) below a rooted folder; ERROR_BAD_PATHNAME when the
// result would climb above the root.
DWORD JoinBeneath(const RootedPath& folder, const std::wstring& name, RootedPath* out);
// Whether a file that is read and written by its path (an XML file saved
// whole) lies beneath a root with no link on the way to it nor in its place:
// 0, ERROR_BAD_PATHNAME outside every root, ERROR_ACCESS_DENIED for a link.
// A file or folders along the way still missing are no obstacle.
DWORD CheckBeneathRoots(const std::wstring& path);
// The root and name to hand to the files layer: a root itself is named from
// its parent folder, so that the operation acts on it as an entry.
void SplitForAccess(const RootedPath& path, std::wstring* root, std::wstring* relative);

// Removes, once per folder and run, the temporaries that killed runs left in
// the folder (below root): those of processes no longer alive (plat's
// BeneathTree.h). Logs what went.
void RemoveStaleTemporariesOnce(const std::wstring& root, const std::wstring& relative);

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
