// BlockStore's own configuration file: "BlockStore.ini" in the "Configuration"
// folder of the install root, the folder above the library's own folder.
#pragma once

#include <string>

#include "WinTypes.h"

// The integer of section/key in BlockStore.ini (GetPrivateProfileInt), or the
// default when the file or the key is missing.
INT ReadConfigurationInt(const wchar_t* section, const wchar_t* key, INT defaultValue);

// The configuration file of the library at libraryPath: the path cut at its
// last two separators, "\Configuration\" and the library's file name up to its
// ".so" or else its last "." (a leading "lib" dropped) followed by ".ini".
std::wstring ConfigurationFileOfLibrary(const std::wstring& libraryPath);
// BlockStore.ini of the loaded library.
std::wstring BlockStoreConfigurationFile();
