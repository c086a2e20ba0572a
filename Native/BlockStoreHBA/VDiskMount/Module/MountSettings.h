// The mount settings under the product key's "VDiskMount" subkey, the cache
// folder that the bus may use, and what the running system is.
#pragma once

#include <string>

#include "WinTypes.h"

// A DWORD value of the settings key; 0 when the key or value is missing.
DWORD ReadMountSetting(const wchar_t* name);
// Attempts to set a mount point: 300 when the setting is 0.
DWORD GetSetMountPathRetry();
// The CacheFilePath setting when it names a usable local folder: 0 and the
// folder; else the registry error or (DWORD)-1.
DWORD ReadCacheFilePath(std::wstring* folder);
// 1 when the path begins with a letter whose drive is a local fixed drive,
// else 0; 87 for a null or short path (taken as yes by the callers).
DWORD IsLocalFixedDrive(const wchar_t* path);
// The cache folder for a session folder (final backslash included). 0 or the
// install-path key's error.
DWORD GetCacheFilePath(const std::wstring& sessionFolder, std::wstring* folder);
// True when the system can only use MBR disks (never on a 64-bit system).
bool IsMbrOnlySystem();
// The share's local path when path is a UNC path to a share of this very
// machine (followed by the rest of path); empty otherwise.
std::wstring GetLocalPathViaUncpath(const wchar_t* path);
// The install folder as the host services library (libCoreFuncs.so, loaded
// by absolute path from this library's folder and freed again) answers it:
// 0 and the folder, or the load's, lookup's or the function's error.
DWORD GetInstallPathFrom(std::wstring* folder);
