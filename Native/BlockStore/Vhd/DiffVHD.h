// A differencing VHD disk (disk type 4): a dynamic disk whose file names its
// parent in the dynamic header (unique id, time stamp, file name) and in
// parent locators (absolute and relative paths, narrow and UTF-16).
//
// Created with the parent's full path; opened, it finds its parent through the
// locators (a moved destination through the relative ones, a moved session
// through CoreFuncs' lookup across the destination chain) and accepts a file
// only when its unique id is the one the header names. The chain owner then
// opens that parent with the same block map. Reading, writing and closing are
// those of CDynamicVHD; a differencing disk has no write throttle.
#pragma once

#include <string>

#include "DynamicVHD.h"

class CDiffVHD : public CDynamicVHD {
public:
    CDiffVHD() = default;
    ~CDiffVHD() override = default;

    // dwDisposition 1: pParams->szParentDiskFileName names the parent;
    // 3: the parent is looked for. 0, or 2 with the code in GetLastErrorCode().
    DWORD Create(const wchar_t* pszFilename, DWORD dwDisposition, CVhdBlockMap* pBlockMap,
                 const VHD_CREATE_PARAMS* pParams) override;
    // The parent footer's disk type (3 or 4).
    DWORD GetParentDiskType() override { return m_ulParentDiskType; }
    // The parent's full path, given at creation or found at open.
    const std::wstring& GetParentPath() const { return m_strParentPath; }

private:
    DWORD CreateNew(const VHD_CREATE_PARAMS* pParams);
    DWORD OpenExisting();
    // Tries the locator entries 0 to 7 for a file whose unique id is the
    // header's parent unique id. 0 and m_strParentPath, or the last error.
    DWORD FindParent();
    DWORD Fail(DWORD code) {
        CloseNative();
        m_ulLastError = code;
        return 2;
    }

    std::wstring m_strParentPath;
    DWORD m_ulParentDiskType = 0;
};
