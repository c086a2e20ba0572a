// Fixed-width integers in files, records and messages: the one place where
// they are read from and written to bytes. Little-endian is the tree's file
// order; big-endian serves the formats that use it (VHD). Every access copies
// bytes (memcpy), so any offset is allowed, aligned or not.
//   uint32_t size = plat::LoadLe<uint32_t>(record + 8);
//   plat::StoreBe<uint64_t>(footer + 16, offset);
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace plat {

template <class T>
constexpr T ByteSwap(T v) {
    static_assert(std::is_integral_v<T>, "integers only");
    if constexpr (sizeof(T) == 1) {
        return v;
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(v)));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(v)));
    } else {
        static_assert(sizeof(T) == 8, "1, 2, 4 or 8 bytes");
        return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(v)));
    }
}

static_assert(std::endian::native == std::endian::little, "the tree is built for little-endian hosts");

template <class T>
T LoadLe(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void StoreLe(void* p, T v) {
    std::memcpy(p, &v, sizeof v);
}
template <class T>
T LoadBe(const void* p) {
    return ByteSwap(LoadLe<T>(p));
}
template <class T>
void StoreBe(void* p, T v) {
    StoreLe<T>(p, ByteSwap(v));
}

}  // namespace plat
