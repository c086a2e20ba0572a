// The lock-holder listing of a session file (the retrying moves and deletions
// are BLIHelper members, Helpers/BLIHelper.h).
#pragma once

#include <string>

#include "WinTypes.h"

// Logs the processes that hold path open ("There are N process infos.", then
// each one's name, id and full program path). 0, or the error of the listing
// (the file's error when it does not exist).
DWORD DumpFileHandle(const std::wstring& path);
// The same listing as text, one line per process (the handle dump's content).
std::wstring FileHandleListing(const std::wstring& path);
