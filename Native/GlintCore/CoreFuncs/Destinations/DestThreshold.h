// The free-space threshold of backup destinations: for backups a minimum of
// free megabytes ("DestThreshold", REG_QWORD), for merges a factor of the size
// of the incremental session to be merged ("DestThresholdFactorForMerge",
// REG_DWORD), both under the product key. Reads and writes of "DestThreshold"
// are serialised across processes by the mutex "Global\QxThresHold".
#pragma once

#include <string>

#include "CoreFuncsDestinations.h"
#include "WinTypes.h"

class CModuleLog;

inline constexpr const wchar_t* kDestThresholdValue = L"DestThreshold";
inline constexpr const wchar_t* kDestThresholdFactorValue = L"DestThresholdFactorForMerge";
inline constexpr const wchar_t* kDestThresholdMutex = L"Global\\QxThresHold";
// The merge check's failure result.
constexpr DWORD kThresholdCheckFailed = 0xFFFFFFFFu;

// "DestThreshold" under a key path below HKEY_LOCAL_MACHINE. The key must
// exist (it is not created). REQUIRES: the caller holds "Global\QxThresHold".
class QxThresHold {
public:
    explicit QxThresHold(CModuleLog& log) : log_(log) {}
    // At most 8 bytes of the value into *value; *value is 0 after a failure.
    DWORD GetThresHold(const std::wstring& keyPath, ULONGLONG* value);
    DWORD SetThresHold(const std::wstring& keyPath, ULONGLONG value);

private:
    CModuleLog& log_;
};
