#include "VhdHelpers.h"

#include <cstring>

#include "Coding.h"

namespace {

inline void Swap16(uint16_t& v) { v = plat::ByteSwap(v); }
inline void Swap32(uint32_t& v) { v = plat::ByteSwap(v); }
inline void Swap64(uint64_t& v) { v = plat::ByteSwap(v); }

inline void SwapGuid(GUID& g) {
    Swap32(g.Data1);
    Swap16(g.Data2);
    Swap16(g.Data3);
}

}  // namespace

DWORD CalcChecksum(const void* buffer, DWORD length) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    DWORD sum = 0;
    for (DWORD i = 0; i < length; ++i) sum += p[i];
    return ~sum;
}

DWORD GetVHDTimeStamp(int64_t unixSeconds) { return static_cast<DWORD>(unixSeconds - VHD_EPOCH_UNIX); }

DWORD CalcVHDGeometry(uint64_t totalSectors) {
    constexpr uint64_t kMax = 65535ull * 16 * 255;
    if (totalSectors > kMax) totalSectors = kMax;
    uint64_t sectorsPerTrack, heads, cylinderTimesHeads;
    if (totalSectors >= 65535ull * 16 * 63) {
        sectorsPerTrack = 255;
        heads = 16;
        cylinderTimesHeads = totalSectors / sectorsPerTrack;
    } else {
        sectorsPerTrack = 17;
        cylinderTimesHeads = totalSectors / sectorsPerTrack;
        heads = (cylinderTimesHeads + 1023) / 1024;
        if (heads < 4) heads = 4;
        if (cylinderTimesHeads >= heads * 1024 || heads > 16) {
            sectorsPerTrack = 31;
            heads = 16;
            cylinderTimesHeads = totalSectors / sectorsPerTrack;
        }
        if (cylinderTimesHeads >= heads * 1024) {
            sectorsPerTrack = 63;
            heads = 16;
            cylinderTimesHeads = totalSectors / sectorsPerTrack;
        }
    }
    const uint64_t cylinders = cylinderTimesHeads / heads;
    return static_cast<DWORD>(sectorsPerTrack | (heads << 8) | ((cylinders & 0xFF) << 16) |
                              ((cylinders >> 8 & 0xFF) << 24));
}

void SwapVHDFooter(VHD_FOOTER* f) {
    Swap32(f->Features);
    Swap32(f->FileFormatVersion);
    Swap64(f->DataOffset);
    Swap32(f->TimeStamp);
    Swap32(f->CreatorVersion);
    Swap64(f->OriginalSize);
    Swap64(f->CurrentSize);
    Swap32(f->DiskGeometry);
    Swap32(f->DiskType);
    Swap32(f->Checksum);
    SwapGuid(f->UniqueId);
}

void SwapVHDDynamicHeader(VHD_DYNAMIC_HEADER* h) {
    Swap64(h->DataOffset);
    Swap64(h->TableOffset);
    Swap32(h->HeaderVersion);
    Swap32(h->MaxTableEntries);
    Swap32(h->BlockSize);
    Swap32(h->Checksum);
    SwapGuid(h->ParentUniqueId);
    Swap32(h->ParentTimeStamp);
    for (auto& e : h->ParentLocatorEntries) {
        Swap32(e.PlatformDataSpace);
        Swap32(e.PlatformDataLength);
        Swap64(e.PlatformDataOffset);
    }
}

DWORD VhdFooterChecksum(const VHD_FOOTER& footer) {
    VHD_FOOTER copy = footer;
    copy.Checksum = 0;
    return CalcChecksum(&copy, sizeof(copy));
}

DWORD VhdHeaderChecksum(const VHD_DYNAMIC_HEADER& header) {
    VHD_DYNAMIC_HEADER copy = header;
    copy.Checksum = 0;
    return CalcChecksum(&copy, sizeof(copy));
}

BOOL ReadVHDFooter(plat::IFile& file, VHD_FOOTER* footer, BOOL check) {
    if (!footer) return FALSE;
    uint64_t size = 0;
    if (file.GetSize(&size) != ERROR_SUCCESS || size < VHD_FOOTER_SIZE) return FALSE;
    VHD_FOOTER f;
    if (plat::ReadExact(file, size - VHD_FOOTER_SIZE, &f, sizeof(f)) != ERROR_SUCCESS) return FALSE;
    SwapVHDFooter(&f);
    if (check && VhdFooterChecksum(f) != f.Checksum) {
        // Older writers left a footer of 511 bytes at the end of the file.
        std::memset(&f, 0, sizeof(f));
        if (plat::ReadExact(file, size - (VHD_FOOTER_SIZE - 1), &f, VHD_FOOTER_SIZE - 1) != ERROR_SUCCESS) return FALSE;
        SwapVHDFooter(&f);
        const DWORD stored = f.Checksum;
        f.Checksum = 0;
        if (CalcChecksum(&f, VHD_FOOTER_SIZE - 1) != stored) return FALSE;
    }
    f.Checksum = VhdFooterChecksum(f);
    *footer = f;
    return TRUE;
}
