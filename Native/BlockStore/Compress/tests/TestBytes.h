// Data the block I/O and compression tests hand to the code they check.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include "WinTypes.h"

namespace bs_test {

// n bytes from a generator seeded with seed: the same bytes for the same seed.
inline std::vector<BYTE> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<BYTE> v(n);
    for (auto& b : v) b = static_cast<BYTE>(rng());
    return v;
}

}  // namespace bs_test
