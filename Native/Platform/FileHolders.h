// The processes that hold a file open: what the Restart Manager's list of a
// file's users was to the original, found by scanning the host's process
// table in-process (no program is started). Processes of other accounts that
// this process may not inspect are not listed.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

namespace plat {

struct FileHolder {
    DWORD pid = 0;
    std::wstring name;       // the process name
    std::wstring imagePath;  // the full path of its program; empty when unknown
};

// The processes holding path (a Windows path, mapped by the files layer) open.
// 0 and the list (possibly empty); the file's own error when it does not exist.
DWORD ListFileHolders(const std::wstring& path, std::vector<FileHolder>* holders);

}  // namespace plat
