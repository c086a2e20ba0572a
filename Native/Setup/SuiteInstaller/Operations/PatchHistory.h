// The product's update history file: one Msp record per installed update
// below Component/Updates, numbered by the Updates element's current. The
// file is the product's own; the installer adds to it, never creates it.
#pragma once

#include <memory>
#include <string>

#include "Utility/XmlLoader.h"
#include "WinTypes.h"

class CPatchCommonInfo;

class CPatchHistoryCreator {
public:
    explicit CPatchHistoryCreator(const std::wstring& historyFile);
    virtual ~CPatchHistoryCreator();

    // Whether a record with this patch code (compared exactly) is listed
    // directly below Component/Updates.
    BOOL IsPatchRecorded();
    // 0, 1 when there is nothing to record with or into, or 0xE101033A when
    // the file has the wrong form or could not be saved (it is then
    // unchanged).
    DWORD AddPatchRecord();

    const CPatchCommonInfo* m_pCommonInfo = nullptr;
    std::wstring m_strPatchCode;

private:
    std::unique_ptr<CXmlLoader> m_pLoader;
};
