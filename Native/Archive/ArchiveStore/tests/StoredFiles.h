// A reader of the archive's stored files written apart from the library's
// own: the clusters a per-file metadata file names and the clusters a master
// file's bitmap marks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

namespace archive_test {

// Little-endian fields; 0 past the end.
inline uint32_t U32(const std::string& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline uint64_t U64(const std::string& b, size_t at) {
    uint64_t v = 0;
    if (at + 8 <= b.size()) std::memcpy(&v, b.data() + at, 8);
    return v;
}

// The clusters a .NoxF file's non-resident blocks name.
inline std::set<uint64_t> ClustersOf(const std::string& f) {
    std::set<uint64_t> out;
    EXPECT_EQ(34567u, U32(f, 0));
    const uint32_t bs = U32(f, 8);
    size_t pos = 76;
    while (pos + 536 <= f.size()) {
        const uint64_t size = U64(f, pos);
        const bool resident = f[pos + 8] != 0;
        pos += 536;
        if (resident) {
            pos += size;
            continue;
        }
        const uint64_t n = (size + bs - 1) / bs;
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t c = U64(f, pos + 8 * i);
            if (c) out.insert(c);
        }
        pos += 8 * n;
    }
    EXPECT_EQ(pos, f.size());
    return out;
}

// The set bits of a master file's bitmap, chunk 0 left out.
inline std::set<uint64_t> BitmapOf(const std::string& m, uint32_t blockSize) {
    std::set<uint64_t> out;
    EXPECT_EQ(76543u, U32(m, 0));
    EXPECT_EQ(9876u, U32(m, 1044));
    EXPECT_EQ(1048576u, U32(m, 1048));
    EXPECT_EQ(blockSize, U32(m, 1052));
    const uint32_t chunks = U32(m, 1056);
    const uint32_t per = 1048576 / blockSize, words = per / 16;
    EXPECT_EQ(1060u + size_t{chunks} * words * 4, m.size());
    for (uint32_t c = 0; c < chunks; ++c)
        for (uint32_t w = 0; w < words; ++w) {
            uint32_t word = U32(m, 1060 + (size_t{c} * words + w) * 4);
            EXPECT_EQ(0u, word >> 16);
            if (c == 0) {
                EXPECT_EQ(0xFFFFu, word);
                continue;
            }
            for (uint32_t bit = 0; bit < 16; ++bit)
                if (word & (1u << (15 - bit))) out.insert(uint64_t{c} * per + w * 16 + bit);
        }
    return out;
}

}  // namespace archive_test
