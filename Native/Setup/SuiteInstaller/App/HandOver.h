// What the installer hands to the update tools that started it: its result in
// the product's UpdateExitCode, and the next step of the update chain, the
// UpdateCmd command, started at exit.
#pragma once

#include <string>

#include "WinTypes.h"

// The product's key under HKEY_LOCAL_MACHINE for a product id (1 to 5; any
// other id the suite's own key).
std::wstring ProductKeyOf(int productId);
// Sets UpdateExitCode ("0x%x") in the product's key when that key exists.
void WriteUpdateExitCode(int productId, DWORD code);
// Starts the UpdateCmd command line, not waiting for it.
void LaunchUpdateManager();
