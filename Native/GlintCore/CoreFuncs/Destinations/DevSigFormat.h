// Helpers of the signature file's entries (layout: BackupDevSig.h).
//
// In memory an entry is one heap block of exactly its size holding the file's
// bytes; it is allocated by AllocDevEntry and freed by FreeDevEntry (the array
// form of delete), or held by a DevEntryPtr.
#pragma once

#include <cstdint>
#include <memory>

#include "BackupDevSig.h"
#include "WinTypes.h"

// Limits every reader applies before it uses a size from a file. A path or a
// credential has at most 259 characters once decoded; the stored path may be
// longer than its decoded form only through the volume-GUID prefix, which the
// path limit leaves room for.
constexpr DWORD kDevMaxPathBytes = 2048;
// QxEncryptData of 259 characters and the terminator: 128 + 16 * (520 / 16 + 1).
constexpr DWORD kDevMaxCipherBytes = 128 + 16 * (520 / 16 + 1);
constexpr DWORD kDevMaxEntrySize = kDevEntryFixedSize + kDevMaxPathBytes + 3 * kDevMaxCipherBytes;

// The entry's size from its own fields (64-bit, so that no sum overflows).
inline uint64_t DevEntrySize(const QORGLINT_DEV_ENTRY& e) {
    return uint64_t(kDevEntryFixedSize) + e.pathBytes + e.domainBytes + e.userBytes + e.passwordBytes;
}

// True when size bytes at block hold a whole entry: the fixed part, sizes within
// the limits above that add up to no more than size, and a path of whole UTF-16
// units ending with its terminator.
bool IsDevEntryWellFormed(const void* block, size_t size);

QORGLINT_DEV_ENTRY* AllocDevEntry(size_t size);  // zeroed; null when out of memory
void FreeDevEntry(const QORGLINT_DEV_ENTRY* entry);
struct DevEntryDeleter {
    void operator()(const QORGLINT_DEV_ENTRY* e) const { FreeDevEntry(e); }
};
using DevEntryPtr = std::unique_ptr<QORGLINT_DEV_ENTRY, DevEntryDeleter>;

// The variable parts of an entry (pointers into its block).
inline const BYTE* DevEntryPath(const QORGLINT_DEV_ENTRY* e) {
    return reinterpret_cast<const BYTE*>(e) + kDevEntryFixedSize;
}
inline const BYTE* DevEntryDomain(const QORGLINT_DEV_ENTRY* e) { return DevEntryPath(e) + e->pathBytes; }
inline const BYTE* DevEntryUser(const QORGLINT_DEV_ENTRY* e) { return DevEntryDomain(e) + e->domainBytes; }
inline const BYTE* DevEntryPassword(const QORGLINT_DEV_ENTRY* e) { return DevEntryUser(e) + e->userBytes; }
