// The install path as the registry holds it: the string value "Path" of HKLM
// "SOFTWARE\ZQ\ZQ Lumeno Nox\InstallPath" (ReadInstallPath of ModuleLog.h
// takes the environment's "VantorInstallPath" before it).
#pragma once

#include <string>

#include "WinTypes.h"

// 0, 1168 for an empty value, or the registry's error.
DWORD ReadRegisteredInstallPath(std::wstring& path);
