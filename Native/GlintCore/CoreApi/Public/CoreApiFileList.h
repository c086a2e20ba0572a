// Browsing the folders, files and shares of a machine or destination: the
// entry record of a listed file, folder or share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Time.h"
#include "WinTypes.h"

// One listed file, folder or share.
struct FILE_LIST_ENTRY {
    // The file system attributes. For a folder listed from disk bit 0 is the
    // write test's answer (set: the folder cannot be written); a share: 0x10.
    uint32_t dwFileAttributes = 0;
    uint32_t nFileSizeHigh = 0;
    uint32_t nFileSizeLow = 0;
    FILETIME ftCreationTime{};
    FILETIME ftLastAccessTime{};
    FILETIME ftLastWriteTime{};
    std::wstring strName;  // the entry's own name
    std::wstring strPath;  // the folder that holds it, without a final backslash ("C:" for C:\)
};
