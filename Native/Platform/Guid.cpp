/*
 * Makes random GUIDs and converts between GUID values and their text. Both directions keep the
 * digits in text order: the formatter prints the first three fields as numbers and the last eight
 * bytes singly, and the parser collects sixteen bytes before it fills the fields. The functions
 * share no state.
 */
#include "Guid.h"

#include <cstring>

#include "Coding.h"
#include "Crypto.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

GUID NewGuid() {
    GUID g{};
    if (!RandomBytes(&g, sizeof g)) return GUID{};
    // Keeps the low 12 bits and puts the version in the top digit: 0xABCD becomes 0x4BCD.
    g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFF) | 0x4000);
    // Fixes the top two bits at binary 10, so 0xFF becomes 0xBF and the fourth group starts with
    // 8, 9, a or b.
    g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

std::wstring GuidToText(const GUID& g, GuidCase letters, GuidBraces braces) {
    const wchar_t* form = letters == GuidCase::kUpper ? L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
                                                      : L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
    std::wstring text = Format(form, g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                               g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return braces == GuidBraces::kBraced ? L"{" + text + L"}" : text;
}

bool ParseGuid(std::wstring_view text, GUID* out, GuidBraces braces) {
    // With kBraced the braces are required; the bare 36 characters then fail the size test.
    if (braces == GuidBraces::kBraced) {
        if (text.size() != 38 || text.front() != L'{' || text.back() != L'}') return false;
        text = text.substr(1, 36);
    }
    if (text.size() != 36) return false;
    uint8_t bytes[16];
    size_t n = 0;
    // The groups have even lengths, so a pair of digits cannot straddle a dash, and the 32 digits
    // fill bytes exactly.
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i++] != L'-') return false;
            continue;
        }
        unsigned value = 0;
        for (int k = 0; k < 2; ++k, ++i) {
            const wchar_t c = text[i];
            value <<= 4;
            if (c >= L'0' && c <= L'9')
                value |= static_cast<unsigned>(c - L'0');
            else if (c >= L'a' && c <= L'f')
                value |= static_cast<unsigned>(c - L'a' + 10);
            else if (c >= L'A' && c <= L'F')
                value |= static_cast<unsigned>(c - L'A' + 10);
            else
                return false;
        }
        bytes[n++] = static_cast<uint8_t>(value);
    }
    GUID g{};
    // The bytes stand in text order, so a big-endian load gives "00112233" as 0x00112233 whatever
    // the host's byte order.
    g.Data1 = LoadBe<uint32_t>(bytes);
    g.Data2 = LoadBe<uint16_t>(bytes + 4);
    g.Data3 = LoadBe<uint16_t>(bytes + 6);
    std::memcpy(g.Data4, bytes + 8, 8);
    *out = g;
    return true;
}

}  // namespace plat
