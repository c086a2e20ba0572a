// Where the archive store's installation lives: the registry value "Path"
// under HKLM\SOFTWARE\ZQ\ZQ Lumeno Corvane, as the installer writes it.
#pragma once

#include <string>

namespace archive {

inline constexpr const wchar_t* kProductKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane";

// The installation folder without a trailing separator; false (and "") when
// the value is missing or longer than 259 characters.
bool ReadArchiveInstallPath(std::wstring* folder);

// The installation folder, or "" when it is not known: paths built on it
// then begin with their fixed parts ("\Logs\", "\Catalog", "\BIN").
std::wstring ArchiveInstallFolder();

}  // namespace archive
