// Reading the guest's Windows version from its SOFTWARE hive.
#pragma once

#include <string>

#include "WinTypes.h"

// major.minor from "CurrentVersion" and the service pack number from
// "CSDVersion" ("Service Pack 2"); all 0 first. 0, 10 or the procedure's code.
DWORD RegGetWinNTVerion(const std::wstring& systemFolder, DWORD* major, DWORD* minor, DWORD* servicePack);
