// Synthetic native images for the reclaim tests and the progress file's fuzz
// target: a header, block records at chosen sectors with sound record
// headers, and the compressed block index at the data end, written the way
// the image writer lays them out.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Compress/BlockCodec.h"
#include "FileIo/QxFile.h"
#include "Files.h"
#include "Image/Vhd2Format.h"

namespace reclaim_test {

// One stored record of the image: its first sector and length in sectors.
struct Record {
    ULONGLONG sector;
    DWORD sectors;
};

struct SyntheticImage {
    DWORD formatLevel = 15;
    std::vector<Record> records;              // the image's own records
    std::vector<SIBAT_ENTRY> foreignEntries;  // blocks an ancestor holds
    DWORD unstoredBlocks = 0;
    ULONGLONG DataEnd() const {
        ULONGLONG end = VHD2_HEADER_SIZE / VHD2_SECTOR;
        for (const Record& r : records) end = std::max(end, r.sector + r.sectors);
        return end;
    }
};

// Writes the image; the block index lists the records in a shuffled block
// order with the foreign and unstored entries mixed in. 0 or the code of the
// step that failed.
inline DWORD WriteSyntheticImage(const std::wstring& path, const SyntheticImage& img) {
    std::vector<SIBAT_ENTRY> entries;
    for (const Record& r : img.records) entries.push_back({0, r.sector});
    for (const SIBAT_ENTRY& e : img.foreignEntries) entries.push_back(e);
    for (DWORD i = 0; i < img.unstoredBlocks; ++i) entries.push_back(SIBAT_UNWRITTEN);
    for (size_t i = 0; i < entries.size(); ++i) std::swap(entries[i], entries[(i * 7919 + 3) % entries.size()]);

    VHD2_HEADER hdr;
    hdr.Clear();
    hdr.SetMagic();
    hdr.SetDiskType(VHD2_DISK_TYPE);
    hdr.SetBlockSize(VHD2_BLOCK_SIZE);
    hdr.SetHeaderSize(VHD2_HEADER_SIZE);
    hdr.SetDiskSize(ULONGLONG{VHD2_BLOCK_SIZE} * entries.size());
    hdr.SetBATOffset(img.DataEnd() * VHD2_SECTOR);
    hdr.SetBATSize(entries.size() * SIBAT_ENTRY_SIZE);
    hdr.SetFormatLevel(img.formatLevel);
    hdr.UpdateChecksum();

    std::string bytes(img.DataEnd() * VHD2_SECTOR, '\0');
    std::memcpy(bytes.data(), hdr.bytes, VHD2_HEADER_SIZE);
    for (const Record& r : img.records) {
        VHD2_RECORD_HEADER rec{1, VHD2_BLOCK_SIZE, r.sectors * VHD2_SECTOR - VHD2_RECORD_HEADER_SIZE,
                               r.sectors * VHD2_SECTOR, 0};
        rec.dwChecksum = Vhd2RecordChecksum(rec);
        StoreRecordHeader(bytes.data() + r.sector * VHD2_SECTOR, rec);
        // Data after the header that looks like nothing in particular.
        for (DWORD i = VHD2_RECORD_HEADER_SIZE; i < r.sectors * VHD2_SECTOR; i += 97)
            bytes[r.sector * VHD2_SECTOR + i] = static_cast<char>(i ^ r.sector);
    }
    DWORD rc = plat::WriteFileAtomic(path, bytes);
    if (rc) return rc;

    const std::wstring table = path + L".table";
    std::string raw(entries.size() * SIBAT_ENTRY_SIZE, '\0');
    for (size_t i = 0; i < entries.size(); ++i) StoreSiBat(raw.data() + i * SIBAT_ENTRY_SIZE, entries[i]);
    rc = plat::WriteFileAtomic(table, raw);
    if (rc) return rc;
    {
        CQxFile in(QxOpenFile(table, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, QX_FLAG_NO_EMULATION));
        CQxFile out(QxOpenFile(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, QX_FLAG_NO_EMULATION));
        uint64_t written = 0;
        if (!in.IsValid() || !out.IsValid() ||
            !QxSeekFile(out.Get(), static_cast<LONGLONG>(hdr.BATOffset()), nullptr, FILE_BEGIN) ||
            CMPR::CompressTo(path.c_str(), in.Get(), raw.size(), out.Get(), &written) != 0)
            rc = ERROR_GEN_FAILURE;
    }
    (void)plat::Fs().Delete(table);  // cleanup
    return rc;
}

}  // namespace reclaim_test
