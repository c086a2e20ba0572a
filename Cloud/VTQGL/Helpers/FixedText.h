// Texts in the fixed UTF-16 arrays of the exported and stored records.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "Text.h"

// The text cut to the array: always NUL-terminated, the rest of the array zero.
template <size_t N>
void PutFixedText(const std::wstring& text, char16_t (&field)[N]) {
    std::u16string units = plat::ToU16(text);
    if (units.size() >= N) units.resize(N - 1);
    std::memset(field, 0, sizeof field);
    std::memcpy(field, units.data(), units.size() * sizeof(char16_t));
}

// The text up to its NUL (or the whole array).
template <size_t N>
std::wstring GetFixedText(const char16_t (&field)[N]) {
    return plat::FromU16Field(field, N);
}
