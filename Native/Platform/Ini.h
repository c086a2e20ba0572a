// Windows private-profile (INI) files: sections and keys compared without
// case, values trimmed of surrounding blanks (and of one pair of matching
// quotes), defaults for missing entries. A file that starts with the UTF-16LE
// byte-order mark is read and written as UTF-16LE, any other as UTF-8.
// Every change rewrites the whole file atomically under a machine-wide lock
// of that file, so concurrent writers in several processes lose nothing and
// readers never see a torn file. A bare file name (no folder) lies in the
// Windows folder, C:\Windows.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

namespace plat {

// The value of section/key, or the default (trailing blanks removed) when missing.
std::wstring GetPrivateProfileString(const std::wstring& section, const std::wstring& key,
                                     const std::wstring& defaultValue, const std::wstring& file);
// The leading decimal number of the value (a sign allowed), or the default.
UINT GetPrivateProfileInt(const std::wstring& section, const std::wstring& key, INT defaultValue,
                          const std::wstring& file);
std::vector<std::wstring> GetPrivateProfileSectionNames(const std::wstring& file);
// The keys of a section, in file order.
std::vector<std::wstring> GetPrivateProfileKeys(const std::wstring& section, const std::wstring& file);
// The "key=value" lines of a section, in file order.
std::vector<std::wstring> GetPrivateProfileSection(const std::wstring& section, const std::wstring& file);

// Sets a value (adding the section and key when missing). Returns 0 or a Win32 code.
DWORD WritePrivateProfileString(const std::wstring& section, const std::wstring& key, const std::wstring& value,
                                const std::wstring& file);
// The same two calls on a file's content held in memory (its bytes as the
// file holds them, UTF-16LE after a byte-order mark, else UTF-8), for a file
// read and written another way than by its path (a walk beneath a root,
// BeneathRoot.h): the value or the default, and the content with a value set
// in the content's own encoding (nothing is locked or written).
std::wstring GetProfileStringOfBytes(const std::string& bytes, const std::wstring& section, const std::wstring& key,
                                     const std::wstring& defaultValue);
DWORD SetProfileStringInBytes(std::string* bytes, const std::wstring& section, const std::wstring& key,
                              const std::wstring& value);
// Sets several values in one rewrite of the file: readers see all of them or
// none. ERROR_INVALID_PARAMETER (nothing written) when one cannot be written.
struct IniValue {
    std::wstring section, key, value;
};
DWORD WritePrivateProfileValues(const std::vector<IniValue>& values, const std::wstring& file);
DWORD DeletePrivateProfileKey(const std::wstring& section, const std::wstring& key, const std::wstring& file);
DWORD DeletePrivateProfileSection(const std::wstring& section, const std::wstring& file);
// Replaces a section's content with the given "key=value" lines.
DWORD WritePrivateProfileSection(const std::wstring& section, const std::vector<std::wstring>& lines,
                                 const std::wstring& file);

}  // namespace plat
