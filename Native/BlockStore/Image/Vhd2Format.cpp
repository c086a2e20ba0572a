#include "Image/Vhd2Format.h"

#include "Errors.h"
#include "Text.h"
#include "Vhd/VhdHelpers.h"

DWORD Vhd2LastCode() {
    const DWORD code = GetLastError();
    return code ? code : VHD2_ERR_GENERIC;
}

DWORD VHD2_HEADER::ComputeChecksum() const {
    // The sum of the bytes with the checksum field taken as zero: the whole
    // sum less the field's bytes, so the header is never copied.
    DWORD sum = 0;
    for (size_t i = 0; i < sizeof(bytes); ++i) sum += bytes[i];
    for (size_t i = vhd2hdr::kChecksum; i < vhd2hdr::kChecksum + 4; ++i) sum -= bytes[i];
    return ~sum;
}

std::wstring VHD2_HEADER::GetPathField(size_t offset) const {
    std::u16string units;
    units.reserve(64);
    for (DWORD i = 0; i < VHD2_PATH_CHARS; ++i) {
        char16_t c;
        std::memcpy(&c, bytes + offset + 2 * i, 2);
        if (c == 0) break;
        units.push_back(c);
    }
    return plat::FromU16(units);
}

void VHD2_HEADER::PutPathField(size_t offset, const std::wstring& v) {
    std::u16string units = plat::ToU16(v);
    if (units.size() > VHD2_PATH_CHARS - 1) units.resize(VHD2_PATH_CHARS - 1);
    std::memset(bytes + offset, 0, 2 * VHD2_PATH_CHARS);
    if (!units.empty()) std::memcpy(bytes + offset, units.data(), 2 * units.size());
}

const char* Vhd2HeaderBoundsError(const VHD2_HEADER& hdr, uint64_t fileLength) {
    if (hdr.BlockSize() != VHD2_BLOCK_SIZE) return "BlockSize";
    if (hdr.HeaderSize() != VHD2_HEADER_SIZE) return "HeaderSize";
    if (hdr.BlockCount() > 0xFFFFFFFFull) return "DiskSize";
    const uint64_t dataEnd = hdr.BATOffset();
    if (dataEnd < VHD2_HEADER_SIZE || dataEnd % VHD2_SECTOR != 0) return "BATOffset";
    if (hdr.BATStoredSize() != 0) {
        if (hdr.BATSize() != hdr.BlockCount() * SIBAT_ENTRY_SIZE) return "BATSize";
        if (hdr.BATPaddedSize() < hdr.BATStoredSize() || hdr.BATPaddedSize() > (1ull << 40)) return "BATPaddedSize";
        if (dataEnd > fileLength || hdr.BATStoredSize() > fileLength - dataEnd) return "BATOffset";
    }
    return nullptr;
}

DWORD Vhd2RecordChecksum(const VHD2_RECORD_HEADER& h) {
    VHD2_RECORD_HEADER copy = h;
    copy.dwChecksum = 0;
    return CalcChecksum(&copy, sizeof(copy));
}

std::wstring Vhd2ImageFileName(DWORD diskNumber) {
    wchar_t name[32];
    swprintf(name, 32, L"disk%010u.Nox", diskNumber);
    return name;
}
