// The host's paging areas, as Windows told its page files: every swap file
// and swap partition the kernel uses now (/proc/swaps). A swap file counts as
// a page file of the volume that holds it, a swap partition as one of its own
// volume. Tests point the table at a file of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

namespace plat {

struct PageFileArea {
    std::string path;        // host path: "/swapfile", "/dev/sda3" (escapes of the table undone)
    bool partition = false;  // a block device rather than a file
    uint64_t bytes = 0;      // size of the area
};

// The areas in the kernel's order. ERROR_FILE_NOT_FOUND when the table
// cannot be read; none when the host pages to nothing.
DWORD ListPageFileAreas(std::vector<PageFileArea>* areas);

// Tests: the table is read from path ("" restores /proc/swaps).
void SetPageFileTableForTesting(const std::string& path);

}  // namespace plat
