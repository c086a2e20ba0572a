/*
 * Converts bytes to base64 text and back. Both decoders turn characters into 6-bit values and feed
 * them to one SymbolSink, which appends finished bytes to the caller's string; they differ only in
 * what they do with other characters. The encoder works on whole groups of three bytes, then on a
 * rest of one or two.
 */
#include "Base64.h"

#include <cstdint>

#pragma GCC visibility pop

namespace plat {

namespace {

const wchar_t kAlphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int SymbolValue(wchar_t c) {
    if (c >= L'A' && c <= L'Z') return c - L'A';
    if (c >= L'a' && c <= L'z') return c - L'a' + 26;
    if (c >= L'0' && c <= L'9') return c - L'0' + 52;
    if (c == L'+') return 62;
    if (c == L'/') return 63;
    return -1;
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// Collects 6-bit symbols and hands out every whole byte.
class SymbolSink {
public:
    explicit SymbolSink(std::string* bytes) : m_bytes(bytes) {}
    void Add(int value) {
        m_acc = (m_acc << 6) | static_cast<uint32_t>(value);
        m_bits += 6;
        // Two symbols make 12 bits: one byte goes out and 4 bits wait for the next symbol. Bits
        // already handed out stay in m_acc, hence the mask.
        if (m_bits >= 8) {
            m_bits -= 8;
            m_bytes->push_back(static_cast<char>((m_acc >> m_bits) & 0xFF));
        }
    }

private:
    std::string* m_bytes;
    uint32_t m_acc = 0;
    int m_bits = 0;
};

}  // namespace

std::wstring Base64Encode(const void* data, size_t len, bool padded) {
    const auto* in = static_cast<const uint8_t*>(data);
    std::wstring text;
    text.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        // NOLINTNEXTLINE(nox-byte-order): three bytes of a base64 group, not a field
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        for (int s = 18; s >= 0; s -= 6) text.push_back(kAlphabet[(v >> s) & 63]);
    }
    const size_t rest = len - i;
    if (rest == 0) return text;
    // NOLINTNEXTLINE(nox-byte-order): the last base64 group's bytes, not a field
    const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    text.push_back(kAlphabet[(v >> 18) & 63]);
    text.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) text.push_back(kAlphabet[(v >> 6) & 63]);
    // A rest of one byte gives two symbols and two signs: "M" becomes "TQ==".
    if (padded) text.append(3 - rest, L'=');
    return text;
}

bool Base64Decode(const wchar_t* text, size_t len, std::string* bytes) {
    SymbolSink sink(bytes);
    bool padding = false;
    size_t symbols = 0;
    for (size_t i = 0; i < len; ++i) {
        const wchar_t c = text[i];
        if (IsBlank(c)) continue;
        if (c == L'=') {
            padding = true;
            continue;
        }
        const int v = SymbolValue(c);
        // Bytes decoded before the failure stay in the caller's string.
        if (v < 0 || padding) return false;
        sink.Add(v);
        ++symbols;
    }
    // A single symbol left over holds 6 bits, too few for a byte, so 5 symbols fail. With 2 or 3
    // left over, the spare bits are dropped unchecked.
    return symbols % 4 != 1;
}

std::string Base64DecodeLenient(const wchar_t* text) {
    std::string bytes;
    SymbolSink sink(&bytes);
    for (const wchar_t* p = text; p && *p; ++p) {
        const int v = SymbolValue(*p);
        if (v >= 0) sink.Add(v);
    }
    return bytes;
}

}  // namespace plat
