// Plain decimal numbers in narrow text: command-line words, table fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plat {

// The value of a plain decimal text (digits alone: no sign, no blanks) of at
// most maxDigits digits, which may be at most 19 (any such value fits 64
// bits); false, with *value untouched, for any other text.
bool ParseDecimal(std::string_view text, size_t maxDigits, uint64_t* value);
// ParseDecimal of at most 10 digits whose value fits 32 bits.
bool ParseDecimalU32(std::string_view text, uint32_t* value);

}  // namespace plat
