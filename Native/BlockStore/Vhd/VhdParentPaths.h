// Parent paths of differencing VHD disks: the parent locators written at
// creation (absolute and relative, narrow and UTF-16), the resolution of a
// relative locator beside the child, and the parent time stamp.
#pragma once

#include <string>

#include "Time.h"
#include "VhdFormat.h"

// Bytes of the locator buffer that GenParentLocator fills (up to 4 slots of 512 used).
constexpr DWORD VHD_LOCATOR_BUFFER_SIZE = 4096;
// Capacity of the resolution buffers of GetParentFilename (bytes) and GetParentFilenameW (characters).
constexpr size_t VHD_PARENT_NAME_BYTES = 512;
constexpr size_t VHD_PARENT_NAME_CHARS = 256;

// The length in characters of the leading part that both paths share, in
// whole components ending with a backslash (compared without case); the
// number of those components in *count. 0 and 0 when a has no backslash.
size_t GetCommonPathPrefix(const std::wstring& a, const std::wstring& b, DWORD* count);

// Turns a relative locator path ("..\S0000000001\disk0000000001.VHD",
// ".\disk0000000001.VHD") into a full path beside the child. 1 on success; 0
// when the child path has too few backslashes or the result does not fit the
// fixed buffer of the format (511 narrow bytes, 255 characters).
BOOL GetParentFilename(const std::string& relative, const std::string& childPath, std::string* result);
BOOL GetParentFilenameW(const std::wstring& relative, const std::wstring& childPath, std::wstring* result);

// The parent time stamp: seconds from 2000-01-01 00:00:00 UTC to the file time.
DWORD FileTimeToVHDTimeStamp(const FILETIME& fileTime);

// The volume root of a Windows path: "X:\", "\\server\share\", or for a host
// path the mount point that holds it (ending in a separator). False when it
// cannot be told (relative path, nothing of the path exists).
bool GetVhdVolumeRoot(const std::wstring& path, std::wstring* root);

// True when the file name's last extension is ".Nox" (no case): such a disk's
// parents are native images, and its locators name the parent's VHD twin.
bool HasNativeExtension(const std::wstring& path);
// Replaces the letters after the last dot of text by ext (nothing without a dot).
std::wstring ReplaceExtension(const std::wstring& text, const wchar_t* ext);
std::string ReplaceExtensionA(const std::string& text, const char* ext);

// Fills the parent locators of a differencing disk's header and their data
// slots: entry 7 "Wi2k" (absolute, narrow), then when the two paths share a
// volume and a leading folder entry 6 "Wi2r" (relative, narrow), entry 5
// "W2ku" (absolute, UTF-16LE) and entry 4 "W2ru" (relative, UTF-16LE);
// otherwise entry 6 "W2ku". Slot k lies at locatorBase + 512 * k and
// buffer + 512 * k. With nativeExtension every text is upper-cased and its
// extension becomes "VHD". Answers the number of entries (2 or 4), or 0 when a
// volume root cannot be found or a text does not fit its 512-byte slot.
// buffer holds VHD_LOCATOR_BUFFER_SIZE bytes.
DWORD GenParentLocator(VHD_DYNAMIC_HEADER* header, bool nativeExtension, const std::wstring& childPath,
                       const std::wstring& parentPath, uint64_t locatorBase, BYTE* buffer);
