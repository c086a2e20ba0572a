// Helpers of the VHD files shared by the VHD disks and the disk readers:
// checksums, time stamps, the standard's geometry, byte-order conversion of
// the footer and the dynamic header, and the footer reader.
#pragma once

#include <cstdint>
#include <ctime>

#include "Coding.h"
#include "Files.h"
#include "VhdFormat.h"

// One's complement of the 32-bit sum of the bytes (each unsigned). The buffer is
// taken as it is: callers zero the checksum field first.
DWORD CalcChecksum(const void* buffer, DWORD length);

// The VHD time stamp of a time in seconds since 1970: the seconds since
// 2000-01-01 00:00:00 UTC. (The stamp is defined on UTC; a local-time clock
// would shift it by the machine's zone.)
DWORD GetVHDTimeStamp(int64_t unixSeconds);

// The standard's cylinder/head/sectors-per-track geometry for a sector count,
// as the 32-bit value whose bytes in memory are sectors per track, heads,
// cylinders low and cylinders high, so that the footer's big-endian conversion
// stores the standard's field.
DWORD CalcVHDGeometry(uint64_t totalSectors);

// Converts between host and file byte order, in place. Character fields and
// the last eight bytes of unique ids stay as they are.
void SwapVHDFooter(VHD_FOOTER* footer);
void SwapVHDDynamicHeader(VHD_DYNAMIC_HEADER* header);

// Reads the footer from the last 512 bytes of the file into host order. With
// check set the checksum must match; when it does not, the older 511-byte
// footer form (the last 511 bytes) is tried and must match over 511 bytes.
// Nonzero on success, with the checksum field holding the checksum recomputed
// over the host-order bytes; 0 for a short file, a failed read or a mismatch.
BOOL ReadVHDFooter(plat::IFile& file, VHD_FOOTER* footer, BOOL check);

// The footer and dynamic header checksums over the host-order structure (the
// checksum field taken as 0).
DWORD VhdFooterChecksum(const VHD_FOOTER& footer);
DWORD VhdHeaderChecksum(const VHD_DYNAMIC_HEADER& header);

// Big-endian 32-bit BAT entries.
inline DWORD VhdBigEndian32(DWORD v) { return plat::ByteSwap(v); }
