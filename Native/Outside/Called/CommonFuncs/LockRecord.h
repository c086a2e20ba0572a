// The record file of one file-set lock (<folder>\QxLock\L<32 hex>.lck).
//
// Layout (all numbers little-endian; a text is a u32 count of UTF-16 code
// units followed by that many UTF-16LE units, no terminator):
//   0   4  magic "QXLK"
//   4   4  u32 version (1)
//   8   4  u32 mode       (LockRequest::Mode)
//   12  4  u32 flag       (LockRequest::Flag)
//   16  4  u32 param      (LockRequest::Param)
//   20  4  u32 process id of the holder
//   24     texts: computer, domain, user, description
//          u32 file count, then each file (relative path text)
//          u32 exclusion count, then each: u32 kind, u32 count, path text
// The record is written whole to a temporary file and renamed into place, so
// a reader sees a complete record or none. The holder keeps an exclusive
// byte-range lock on the open record for as long as the lock is held.
//
// A record is outside input (any host that reaches the folder writes them):
// every count and length is checked against the bytes that are there.
#pragma once

#include <string>
#include <vector>

#include "IQxLock.h"
#include "WinTypes.h"

namespace commonfuncs {

// Records larger than this are refused (real ones hold a few KB).
constexpr size_t kMaxLockRecordSize = 4u << 20;

struct LockRecord {
    uint32_t Mode = 0;
    uint32_t Flag = kLockShared;
    uint32_t Param = 0;
    uint32_t ProcessId = 0;
    std::wstring Computer;
    std::wstring Domain;
    std::wstring User;
    std::wstring Description;
    std::vector<std::wstring> Files;
    std::vector<LockExclusion> Exclusions;
};

std::string EncodeLockRecord(const LockRecord& record);
// 0, or ERROR_INVALID_DATA when bytes are not a whole record of this form.
DWORD DecodeLockRecord(const std::string& bytes, LockRecord* record);

}  // namespace commonfuncs
