// Synthetic native images for the reclaim tests: a header, block records at
// chosen sectors with sound record headers, and the compressed block index at
// the data end, written the way the image writer lays them out; plus a reader
// of hole files that walks every stack.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Compress/BlockCodec.h"
#include "FileIo/QxFile.h"
#include "Files.h"
#include "Image/HoleStackFile.h"
#include "Image/Vhd2Format.h"
#include "Text.h"

namespace reclaim_test {

// One stored record of the image: its first sector and length in sectors.
struct Record {
    ULONGLONG sector;
    DWORD sectors;
};

struct SyntheticImage {
    DWORD formatLevel = 15;
    std::vector<Record> records;             // the image's own records
    std::vector<SIBAT_ENTRY> foreignEntries;  // blocks an ancestor holds
    DWORD unstoredBlocks = 0;
    ULONGLONG DataEnd() const {
        ULONGLONG end = VHD2_HEADER_SIZE / VHD2_SECTOR;
        for (const Record& r : records) end = std::max(end, r.sector + r.sectors);
        return end;
    }
};

// Writes the image; the block index lists the records in a shuffled block
// order with the foreign and unstored entries mixed in.
inline void WriteImage(const std::wstring& path, const SyntheticImage& img) {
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
    ASSERT_EQ(plat::WriteFileAtomic(path, bytes), 0u);

    const std::wstring table = path + L".table";
    std::string raw(entries.size() * SIBAT_ENTRY_SIZE, '\0');
    for (size_t i = 0; i < entries.size(); ++i) StoreSiBat(raw.data() + i * SIBAT_ENTRY_SIZE, entries[i]);
    ASSERT_EQ(plat::WriteFileAtomic(table, raw), 0u);
    CQxFile in(QxOpenFile(table, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, QX_FLAG_NO_EMULATION));
    CQxFile out(QxOpenFile(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, QX_FLAG_NO_EMULATION));
    ASSERT_TRUE(in.IsValid() && out.IsValid());
    ASSERT_TRUE(QxSeekFile(out.Get(), static_cast<LONGLONG>(hdr.BATOffset()), nullptr, FILE_BEGIN));
    uint64_t written = 0;
    ASSERT_EQ(CMPR::CompressTo(path.c_str(), in.Get(), raw.size(), out.Get(), &written), 0);
    in.Close();
    out.Close();
    (void)plat::Fs().Delete(table);  // cleanup
}

// A session folder with a map listing the given disks.
inline void WriteSessionMap(const std::wstring& folder, const std::vector<std::string>& diskNames) {
    std::string map;
    for (const std::string& n : diskNames) map += n + "\t\tVHD\r\n";
    ASSERT_EQ(plat::WriteFileAtomic(plat::JoinPath(folder, L"SessionMap.dsc"), map), 0u);
}

struct Hole {
    ULONGLONG first, sectors;
    DWORD chain;
    bool operator<(const Hole& o) const { return first < o.first; }
};

// Every hole of every stack, walked from the heads down; fails the test for
// a record that is damaged or on the wrong stack, or a stack that loops.
inline std::vector<Hole> ReadHoleFile(const std::wstring& path) {
    std::vector<Hole> holes;
    TStackFile<_Hole> file;
    EXPECT_TRUE(file.Create(path, HOLE_STACK_COUNT, 0));
    ULONGLONG size = 0;
    EXPECT_EQ(file.GetFileSize(&size), 0u);
    const ULONGLONG maxNodes = size / sizeof(TStackNode<_Hole>) + 1;
    for (DWORD chain = 0; chain < HOLE_STACK_COUNT; ++chain) {
        ULONGLONG at = file.Head(chain), steps = 0;
        while (at != 0) {
            TStackNode<_Hole> node{};
            EXPECT_EQ(file.GetNodeDbg(&node, at), 0u);
            EXPECT_TRUE(IsHoleRecordSound(node.item)) << "at " << at;
            EXPECT_EQ(node.item.llSizeInSector, ULONGLONG{chain} + 1);
            holes.push_back({node.item.llSector, node.item.llSizeInSector, chain});
            at = node.ullDown;
            if (++steps > maxNodes) {
                ADD_FAILURE() << "stack " << chain << " loops";
                break;
            }
        }
    }
    file.Close();
    std::sort(holes.begin(), holes.end());
    return holes;
}

// The holes a complete scan files: the free sectors after each record, cut in
// pieces of 129 sectors.
inline std::vector<Hole> ExpectedHoles(const SyntheticImage& img) {
    std::vector<Record> sorted = img.records;
    std::sort(sorted.begin(), sorted.end(), [](const Record& a, const Record& b) { return a.sector < b.sector; });
    std::vector<Hole> holes;
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
        ULONGLONG first = sorted[i].sector + sorted[i].sectors;
        ULONGLONG left = sorted[i + 1].sector - first;
        while (left > 0) {
            const ULONGLONG n = std::min<ULONGLONG>(left, 129);
            holes.push_back({first, n, static_cast<DWORD>(n - 1)});
            first += n;
            left -= n;
        }
    }
    return holes;
}

inline ULONGLONG ReadProgressValue(const std::wstring& path) {
    std::string bytes;
    if (plat::ReadWholeFile(path, &bytes) != 0 || bytes.size() < 8) return ~0ull;
    ULONGLONG v;
    std::memcpy(&v, bytes.data(), 8);
    return v;
}

}  // namespace reclaim_test
