// A file of pseudo-random bytes for the benchmarks that read or move one:
// whole MiB blocks (the size rounded up to one), the same bytes for a seed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

// False when the file cannot be made.
inline bool WriteRandomFile(const std::string& path, uint64_t bytes, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<uint64_t> chunk(1 << 17);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    for (uint64_t done = 0; done < bytes; done += chunk.size() * 8) {
        for (auto& w : chunk) w = random();
        (void)std::fwrite(chunk.data(), 8, chunk.size(), f);
    }
    (void)std::fclose(f);
    return true;
}
