// The names the backup records give the backup methods (a job's usJobMethod,
// a restore point's kind): 0 "Full", 1 "Incremental", 2 "Resync".
#pragma once

#include <cstdint>

// The name of a backup method; null for a method with no name.
inline const wchar_t* BackupMethodName(uint32_t method) {
    static const wchar_t* const kNames[] = {L"Full", L"Incremental", L"Resync"};
    return method < 3 ? kNames[method] : nullptr;
}
