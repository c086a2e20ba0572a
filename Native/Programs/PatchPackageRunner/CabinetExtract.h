// A package's payload cabinet, unpacked with libmspack into a folder. The
// cabinet is outside input: every entry's name is checked to stay below the
// folder before anything is written, and every file is then created new
// through the folder's beneath-root resolver (no link followed, nothing
// replaced), so no entry can write outside it or over another entry.
// Nothing is written past what the cabinet declares: every entry stops at its
// declared size, and a cabinet whose entries declare more in all than the
// caller's bound, or than the folder's file system has free, is refused
// before anything is written.
#pragma once

#include <cstdint>
#include <string>

#include "BeneathRoot.h"
#include "Files.h"

namespace runner {

enum class CabinetResult {
    kOk,
    kDamaged,       // not a cabinet, part of a cabinet set, or data that does not unpack
    kEscapingName,  // an entry whose name leads out of the folder (or is empty)
    kWriteFailed,   // a file or folder could not be made (an entry named twice included)
    kTooLarge,      // more than the bound or the free space, or an entry running past its size
};

// What an unpacking may write: at most whole bytes in all, and no more than
// the free space of the folder's file system.
struct CabinetBounds {
    uint64_t whole = 0;
};

// Unpacks the cabinet that lies at [offset, offset + size) of file into the
// folder. On failure *why holds the reason for the log (the entry's name
// included); files written before a write failure stay for the caller to
// remove with the folder.
CabinetResult ExtractCabinet(plat::IFile& file, uint64_t offset, uint64_t size, const plat::BeneathRoot& folder,
                             const CabinetBounds& bounds, std::wstring* why);

// True when a cabinet entry's name stays below the folder it is unpacked
// into: relative, no drive, no "..", no empty component.
bool IsSafeEntryName(const std::wstring& name);

}  // namespace runner
