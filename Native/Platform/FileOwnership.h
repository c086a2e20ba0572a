// The permission bits, owner and group of a file, so that a file rewritten as
// a whole (a temporary file renamed over it) keeps what the old one had.
#pragma once

#include <cstdint>
#include <string>

#include "Files.h"
#include "WinTypes.h"

namespace plat {

struct FileOwnership {
    unsigned mode = 0;  // permission bits (07777)
    uint32_t owner = 0;
    uint32_t group = 0;
};

// The ownership of the file at path (a link is not followed). 0 or a Win32 code.
[[nodiscard]] DWORD GetFileOwnership(const std::wstring& path, FileOwnership* ownership);
// Gives an open file the owner, group and permission bits (in that order, so
// that a set-id bit survives the change of owner). 0 or a Win32 code.
[[nodiscard]] DWORD ApplyFileOwnership(IFile& file, const FileOwnership& ownership);

}  // namespace plat
