// What StandbyFuncs' tests share: path and session names as the engine writes
// them, and dynamic VHDs made with the real qemu tools whose first block's
// sector bitmap a test sets to a known pattern.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Text.h"

namespace standby_test {

inline std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

// A host path written with backslashes after its leading "/" (as the
// hypervisor names its disk images).
inline std::wstring B(const std::string& s) {
    std::wstring w = W(s);
    for (size_t i = 1; i < w.size(); ++i)
        if (w[i] == L'/') w[i] = L'\\';
    return w;
}

// The folder name of session n ("S0000000003").
inline std::string SessName(uint32_t n) {
    char name[16];
    std::snprintf(name, sizeof(name), "S%010u", n);
    return name;
}

inline bool HaveQemu() {
    return std::system("qemu-img --version >/dev/null 2>&1 && qemu-io --version >/dev/null 2>&1") == 0;
}

inline uint32_t Be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Replaces the sector bitmap of the first block of a dynamic VHD (the block
// must be allocated) with bits (most significant bit first), zeros after them.
inline void SetFirstBlockBitmap(const std::string& path, const std::vector<unsigned char>& bits) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char header[1024];
    f.seekg(512);
    f.read(reinterpret_cast<char*>(header), sizeof(header));
    uint64_t table = 0;
    for (int i = 0; i < 8; ++i) table = (table << 8) | header[16 + i];
    unsigned char entry[4];
    f.seekg(static_cast<std::streamoff>(table));
    f.read(reinterpret_cast<char*>(entry), 4);
    const uint32_t sector = Be32(entry);
    ASSERT_NE(sector, 0xFFFFFFFFu);
    std::vector<unsigned char> bitmap(512, 0);
    std::copy(bits.begin(), bits.end(), bitmap.begin());
    f.seekp(static_cast<std::streamoff>(sector) * 512);
    f.write(reinterpret_cast<const char*>(bitmap.data()), static_cast<std::streamsize>(bitmap.size()));
    ASSERT_TRUE(f.good());
}

}  // namespace standby_test
