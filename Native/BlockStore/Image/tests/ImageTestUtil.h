// Shared helpers of the native image tests: destinations, creation parameters,
// encryption settings, deterministic disk contents and a SHA-256 of streams.
#pragma once

#include <gtest/gtest.h>

#include <cpuid.h>
#include <immintrin.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Files.h"
#include "Image/DynamicVHD2.h"
#include "SectorSize.h"
#include "TestSupport.h"
#include "Text.h"
#include "Vhd/VhdEnvironment.h"
#include "Vhd/tests/VhdTestUtil.h"

namespace imgtest {

// Builds inputs for native image tests and checks what comes back. Folder, parameter and
// encryption helpers prepare an image, the seeded fill makes repeatable disk contents, and a whole
// virtual disk is then read through the image object into a SHA-256, so large disks can be
// compared by digest alone. The hash feeds 64-byte blocks either to processor instructions or to
// portable rounds, both working on the same eight-word state. Most helpers that can fail report
// through EXPECT, so the test carries on after a failure and callers still get a value.
constexpr DWORD kBlock = VHD2_BLOCK_SIZE;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
constexpr DWORD kOpenWrite = VHD2_MODE_OPEN | VHD2_FLAG_MERGE_WRITE;  // open to append

using Bytes = std::vector<uint8_t>;

using nox_test::LongTests;

// A fresh destination folder (a POSIX path the files layer passes through).
inline std::wstring NewFolder(const std::string& prefix = "img") {
    return plat::FromUtf8(nox_test::MakeTempFolder(prefix));
}
inline std::wstring ImageIn(const std::wstring& folder, DWORD number = 1) {
    return folder + L"/" + Vhd2ImageFileName(number);
}

// Zeroing the structure first and copying at most MAX_PATH - 1 characters keeps the parent path
// terminated. A longer path is cut without notice, and an empty one leaves the field an empty
// string.
inline VHD2_CREATE_PARAMS Params(uint64_t size, DWORD level = 2, const std::wstring& parent = std::wstring()) {
    VHD2_CREATE_PARAMS p;
    std::memset(&p, 0, sizeof(p));
    p.Geometry = vhdtest::Geometry(size);
    p.DiskSize = size;
    std::wmemcpy(p.szParentDiskFileName, parent.c_str(), std::min<size_t>(parent.size(), MAX_PATH - 1));
    p.dwCompressLevel = level;
    return p;
}

// The structure starts zeroed, so password units after the end of a shorter pass phrase stay zero.
inline ENC_INFO Aes(const std::u16string& pass) {
    ENC_INFO info{};
    std::memcpy(info.wszPassword, pass.data(), pass.size() * 2);
    info.usEncType = 1;
    info.ucEncAlg = 3;
    return info;
}

// Deterministic contents: a text-like half that compresses and a random half
// that does not, different for every block and seed.
inline void FillBlock(uint8_t* out, size_t len, uint64_t block, uint32_t seed) {
    // The product is cut to 32 bits before the seed is mixed in, so block 0 is driven by the seed
    // alone.
    std::mt19937 rng(static_cast<uint32_t>(block * 2654435761u) ^ seed);
    for (size_t i = 0; i < len; i += 4) {
        // Drawn for text too, so the random bytes at an offset depend only on offset, block and
        // seed. A shorter fill is therefore a prefix of a longer one.
        const uint32_t r = rng();
        // Text and random data alternate every 8192 bytes: offset 9000 gives 9000 / 8192 = 1, a
        // random stretch.
        if ((i / 8192) % 2 == 0) {
            static const char kText[] = "the native image keeps every block ";
            // The text is 35 characters without its terminator. Adding the block number shifts its
            // start, so block 3 begins at the space after "the".
            for (size_t j = 0; j < 4 && i + j < len; ++j)
                out[i + j] = static_cast<uint8_t>(kText[(i + j + block) % 35]);
        } else {
            std::memcpy(out + i, &r, std::min<size_t>(4, len - i));
        }
    }
}
inline Bytes Pattern(size_t len, uint64_t block, uint32_t seed) {
    Bytes b(len);
    FillBlock(b.data(), len, block, seed);
    return b;
}

// The settings every destination answers in these tests (buffered or not).
class ScopedOpenSettings {
public:
    explicit ScopedOpenSettings(bool buffering, bool writeThrough = false) {
        VhdOpenSettings s;
        s.buffering = buffering;
        s.writeThrough = writeThrough;
        SetVhdOpenSettingsForTesting(&s);
    }
    // Passes nullptr and not the settings in force before, so an enclosing scope's settings are
    // not put back when an inner one ends.
    ~ScopedOpenSettings() { SetVhdOpenSettingsForTesting(nullptr); }
};

// SHA-256 (FIPS 180-4), built for speed even in sanitized builds: the tests
// hash whole virtual disks. Where the processor has the SHA instructions they
// do the rounds (checked once against the portable rounds before use).
class Sha256 {
public:
    Sha256() { Reset(); }
    void Reset() {
        static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        std::memcpy(h_, kInit, sizeof(h_));
        total_ = 0;
        used_ = 0;
    }
    __attribute__((optimize("O2"), no_sanitize("address", "undefined"))) void Update(const void* data, size_t len) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        total_ += len;
        // Tops up a partly filled buffer first. With 10 bytes held and 200 arriving, 54 complete
        // one block, 128 are hashed straight from the input and 18 are kept. On return used_ is
        // always below 64.
        if (used_) {
            const size_t take = std::min(len, sizeof(buf_) - used_);
            std::memcpy(buf_ + used_, p, take);
            used_ += take;
            p += take;
            len -= take;
            // Still short of a block: going on would copy to the start of buf_ and reset used_,
            // losing what is held.
            if (used_ < sizeof(buf_)) return;
            Blocks(buf_, 1);
            used_ = 0;
        }
        if (len >= 64) {
            Blocks(p, len / 64);
            p += len / 64 * 64;
            len %= 64;
        }
        std::memcpy(buf_, p, len);
        used_ = len;
    }
    // Finishes the hash in place by sending the padding through Update, so the object needs Reset
    // before it can hash anything else.
    std::string HexDigest() {
        // Taken before padding, because Update also counts the padding bytes in total_.
        const uint64_t bits = total_ * 8;
        const uint8_t one = 0x80, zero = 0;
        // Pads with 0x80, then zeros until 8 bytes are left for the length. A 3-byte message takes
        // 52 zeros; with 60 bytes held the zeros run through the end of that block and on to byte
        // 56 of the next.
        Update(&one, 1);
        while (used_ != 56) Update(&zero, 1);
        uint8_t length[8];
        // Big-endian bit count: for 3 bytes, 24 bits, the last byte is 0x18 and the others are 0.
        for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
        Update(length, 8);
        std::string hex;
        char two[3];
        for (uint32_t v : h_) {
            // Highest byte first, so a word prints as its value reads, whatever the host's byte
            // order.
            for (int i = 3; i >= 0; --i) {
                std::snprintf(two, sizeof(two), "%02x", (v >> (8 * i)) & 0xFF);
                hex += two;
            }
        }
        return hex;
    }

private:
    static constexpr uint32_t kK[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

    void Blocks(const uint8_t* p, size_t count) {
        if (UseShaInstructions()) {
            ShaRounds(h_, p, count);
            return;
        }
        for (size_t i = 0; i < count; ++i) Compress(p + 64 * i);
    }

    // The SHA instructions' rounds over count 64-byte blocks (state h in the
    // usual order a..h).
    __attribute__((target("sha,sse4.1,ssse3"), optimize("O2"), no_sanitize("address", "undefined"))) static void
    ShaRounds(uint32_t* h, const uint8_t* p, size_t count) {
        // Reverses the bytes within each 32-bit word, since the message is big-endian: 61 62 63 80
        // becomes 0x61626380.
        const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
        __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
        __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
        // The round instruction wants the state split as ABEF and CDGH, not a..d and e..h.
        tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
        state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
        __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
        state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
        for (size_t b = 0; b < count; ++b, p += 64) {
            // Kept to be added back after the 64 rounds, which chains one block to the next.
            const __m128i abef = state0, cdgh = state1;
            __m128i m[4];
            // Each pass does four rounds. m is a ring in which m[g % 4] holds schedule words 4g to
            // 4g + 3; the first four groups are loaded from the block, the later ones computed in
            // place over words no longer needed.
            for (int g = 0; g < 16; ++g) {
                if (g < 4) m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), mask);
                __m128i msg = _mm_add_epi32(m[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK + 4 * g)));
                // Two rounds use the low two words of msg. The result is the new ABEF and the old
                // ABEF serves as the new CDGH, so the two variables swap roles here and swap back
                // at the second call.
                state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
                // Completes the words of group g + 1: adds the words seven places back, then the
                // part that depends on the words two places back. It must run before m[(g + 3) %
                // 4] is overwritten below, as it still reads that entry's plain words.
                if (g >= 3 && g <= 14) {
                    __m128i& next = m[(g + 1) % 4];
                    next = _mm_add_epi32(next, _mm_alignr_epi8(m[g % 4], m[(g + 3) % 4], 4));
                    next = _mm_sha256msg2_epu32(next, m[g % 4]);
                }
                // Moves the upper two words down for the second pair of rounds.
                msg = _mm_shuffle_epi32(msg, 0x0E);
                state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
                // Starts the words of group g + 3 in the slot of group g - 1, from the words 16
                // and 15 places back. Group 4, for example, is started at g = 1 and finished at g
                // = 3.
                if (g >= 1 && g <= 12) m[(g + 3) % 4] = _mm_sha256msg1_epu32(m[(g + 3) % 4], m[g % 4]);
            }
            state0 = _mm_add_epi32(state0, abef);
            state1 = _mm_add_epi32(state1, cdgh);
        }
        // Undoes the reordering, so that a..d are stored at h and e..h at h + 4, as Compress and
        // HexDigest expect.
        tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
        state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
        state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
        state1 = _mm_alignr_epi8(state1, tmp, 8);     // ABEF
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h), state0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), state1);
    }

    // True when the processor has the SHA instructions and they give the
    // portable rounds' result.
    static bool UseShaInstructions() {
        // Decided once, on first use. The check calls Compress and ShaRounds directly: going
        // through Update or Blocks would enter this function again while the static is still being
        // initialised.
        static const bool use = [] {
            unsigned a = 0, b = 0, c = 0, d = 0;
            // SSE4.1 and SSSE3 are needed as well, for the blend, shuffle and align steps around
            // the rounds.
            if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3)) return false;
            if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & bit_SHA)) return false;
            // Two blocks, so carrying the state from one block to the next is compared too.
            uint8_t data[128];
            for (int i = 0; i < 128; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
            Sha256 portable, fast;
            for (int i = 0; i < 2; ++i) portable.Compress(data + 64 * i);
            ShaRounds(fast.h_, data, 2);
            return std::memcmp(portable.h_, fast.h_, sizeof(fast.h_)) == 0;
        }();
        return use;
    }

    // n must lie between 1 and 31, as a shift by 32 is undefined; the calls here use 2 to 25.
    __attribute__((always_inline)) static inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    __attribute__((optimize("O2"), no_sanitize("address", "undefined"))) void Compress(const uint8_t* block) {
        const uint32_t* k = kK;
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = static_cast<uint32_t>(block[4 * i]) << 24 | static_cast<uint32_t>(block[4 * i + 1]) << 16 |
                   static_cast<uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
        // Extends the 16 message words to 64; unsigned sums wrap modulo 2^32, as the algorithm
        // requires.
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
        h_[5] += f;
        h_[6] += g;
        h_[7] += h;
    }

    // Chaining state in the order a..h, the layout ShaRounds loads and stores.
    uint32_t h_[8];
    uint64_t total_;
    uint8_t buf_[64];
    size_t used_;
};

// Reads the whole virtual disk through the image object and hashes it.
inline std::string HashDisk(CDynamicVHD2& disk, uint64_t diskSize, DWORD chunk = 1 << 20) {
    Sha256 sha;
    Bytes buf(chunk);
    EXPECT_EQ(0u, disk.Seek(0, nullptr, 0));
    for (uint64_t pos = 0; pos < diskSize; pos += chunk) {
        const DWORD want = static_cast<DWORD>(std::min<uint64_t>(chunk, diskSize - pos));
        DWORD got = 0;
        // Reads whole sectors but hashes only the bytes inside the disk: a tail of 1000 bytes is
        // requested as 1024.
        const DWORD rc = disk.Read(buf.data(), (want + 511) / 512 * 512, &got);
        EXPECT_EQ(0u, rc) << "at " << pos;
        if (rc != 0) return std::string();
        sha.Update(buf.data(), want);
    }
    return sha.HexDigest();
}

inline uint64_t FileSize(const std::wstring& path) {
    uint64_t size = 0;
    EXPECT_EQ(0u, plat::GetFileSize64(path, &size)) << plat::ToUtf8(path);
    return size;
}

// A file shorter than a header yields the cleared header without failing the test here; only a
// failed read is reported.
inline VHD2_HEADER ReadHeader(const std::wstring& image) {
    VHD2_HEADER hdr;
    hdr.Clear();
    std::string bytes;
    EXPECT_EQ(0u, plat::ReadWholeFile(image, &bytes));
    if (bytes.size() >= VHD2_HEADER_SIZE) std::memcpy(hdr.bytes, bytes.data(), VHD2_HEADER_SIZE);
    return hdr;
}

}  // namespace imgtest
