// Where CoreFuncs finds the libraries it binds at run time: in its own
// installation folder (the folder of libCoreFuncs.so), by absolute path,
// never through a library search path.
#pragma once

#include <string>

// The folder of libCoreFuncs.so, without a trailing separator (a host path).
std::wstring GetCoreFuncsFolder();
// The file of the library the engine names baseName ("BlockStore" for
// "BlockStore.dll"): <folder>/lib<baseName>.so.
std::wstring InstalledLibraryPath(const std::wstring& folder, const std::wstring& baseName);
// InstalledLibraryPath(GetCoreFuncsFolder(), baseName).
std::wstring InstalledLibraryPath(const std::wstring& baseName);
