// Synthetic native images for the reclaim tests (SyntheticImage.h), their
// session maps, and a reader of hole files that walks every stack.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Files.h"
#include "Image/HoleStackFile.h"
#include "Image/Vhd2Format.h"
#include "SyntheticImage.h"
#include "Text.h"

namespace reclaim_test {

// Writes the image (WriteSyntheticImage), failing the test when it cannot.
inline void WriteImage(const std::wstring& path, const SyntheticImage& img) {
    ASSERT_EQ(WriteSyntheticImage(path, img), 0u);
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
