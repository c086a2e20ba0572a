// The free-space threshold of backup destinations: for backups a minimum of
// free megabytes ("DestThreshold", REG_QWORD), for merges a factor of the size
// of the incremental session to be merged ("DestThresholdFactorForMerge",
// REG_DWORD), both under the product key. Reads and writes of "DestThreshold"
// are serialised across processes by the mutex "Global\QxThresHold".
#pragma once

#include <string>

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

extern "C" {

// The threshold in megabytes (0 and the registry's error when there is none).
// 87 for a null output.
DWORD QxGetDestThreshold(ULONGLONG* thresholdMb);
DWORD QxSetDestThreshold(ULONGLONG thresholdMb);
// 1 when the free space of the destination's volume is below the threshold;
// 0 when it is not, or when the threshold or the free space cannot be read
// (the reason then in the last error); 87 for a null or empty path.
DWORD QxCheckDestThreshold(const wchar_t* destination);
// Whether the destination has room to merge the incremental session
// sessionNumber: *below is set when the free space is less than the factor
// times the session's disk image files ("*.Nox" in its folder, found on the
// destination's chain). nonZero must not be 0 (it is not otherwise used).
// 0; kThresholdCheckFailed for bad arguments, an unreadable free space or a
// session without image files (the outputs are then untouched).
DWORD QxCheckDestThresholdForMerge(const wchar_t* destination, DWORD nonZero, DWORD sessionNumber, DWORD* below,
                                   ULONGLONG* freeBytes, ULONGLONG* neededBytes);

}  // extern "C"
