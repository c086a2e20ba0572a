// A reader of directory images written apart from the library's own, for
// tests: name -> (entry type, file size).
#pragma once

#include <cstring>
#include <map>
#include <string>

#include "Text.h"

inline std::map<std::wstring, std::pair<uint32_t, uint64_t>> DecodeImage(const std::string& image) {
    std::map<std::wstring, std::pair<uint32_t, uint64_t>> out;
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, image.data() + at, 4);
        return v;
    };
    if (image.size() < 8) return out;
    const uint32_t n = u32(4);
    size_t at = 8;
    for (uint32_t i = 0; i < n && at + 4 <= image.size(); ++i) {
        const uint32_t l = u32(at);
        if (l < 2 || at + 4 + l + 20 > image.size()) return {};
        std::u16string units(l / 2 - 1, u'\0');
        std::memcpy(units.data(), image.data() + at + 4, l - 2);
        at += 4 + l;
        uint64_t size = 0;
        std::memcpy(&size, image.data() + at + 4, 8);
        out[plat::FromU16(units)] = {u32(at), size};
        at += 20;
    }
    if (at != image.size()) return {};  // trailing bytes: not an image as written
    return out;
}
