/*
 * Converts text between wide strings, UTF-8 and UTF-16, maps and compares it without regard to
 * case, parses small text fields and formats printf-style text by Windows rules. Wide text holds
 * one code point per wchar_t, and the lenient conversions put U+FFFD where the input is malformed.
 * Formatting parses the format once in FormatImpl, takes arguments from the list in step with it
 * and gathers the output in a Sink, which becomes a string at the end. Plain integers are laid out
 * here, while floating point, pointers and unusual integer fields go through snprintf.
 */
#include "Text.h"

#include <locale.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <vector>

#include "Coding.h"
#include "DecimalText.h"

#pragma GCC visibility pop

namespace plat {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Surrogate values are halves of a UTF-16 pair and stand for no character by themselves, so they
// are refused along with values above 0x10FFFF.
bool IsValidScalar(char32_t c) { return c < 0x110000 && !(c >= 0xD800 && c <= 0xDFFF); }

// Replaces an invalid value before choosing the length, so the bytes written are well-formed
// UTF-8. For example 0x20AC falls in the three-byte range and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
    if (!IsValidScalar(c)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at text[i]; advances i. Returns false on a bad sequence
// (i then advances by one byte).
bool DecodeUtf8(std::string_view text, size_t& i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    int len;
    char32_t c;
    if (b0 < 0x80) {
        out = b0;
        ++i;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        c = b0 & 0x07;
    } else {
        ++i;
        return false;
    }
    // The first byte promises more bytes than the text has left. This test has to come before the
    // loop, which reads text[i + k] unchecked.
    if (i + len > text.size()) {
        ++i;
        return false;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Skipping just the first byte keeps a good character that follows a broken sequence:
            // E2 41 yields one failure and then the letter A.
            ++i;
            return false;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // The smallest value that needs a sequence of each length, indexed by len. C0 AF decodes to
    // 0x2F, which is below kMin[2] = 0x80, so this overlong form of the slash is refused.
    static const char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || !IsValidScalar(c)) {
        ++i;
        return false;
    }
    i += len;
    out = c;
    return true;
}

}  // namespace

std::u16string ToU16(std::wstring_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        char32_t c = static_cast<char32_t>(wc);
        if (!IsValidScalar(c)) c = kReplacement;
        if (c >= 0x10000) {
            // Values from 0x10000 up become a surrogate pair carrying ten bits in each half.
            // 0x1F600 leaves 0xF600, whose upper bits 0x3D give D83D and whose lower bits 0x200
            // give DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::wstring FromU16(std::u16string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t u = text[i];
        // A high surrogate counts as half of a pair only when a low one follows; the bounds test
        // comes before text[i + 1] is read. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600, and the extra increment steps over the second half. A surrogate without its
        // partner falls to the next branch.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            out.push_back(static_cast<wchar_t>(c));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            out.push_back(static_cast<wchar_t>(kReplacement));
        } else {
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    return out;
}

// For fixed-size record fields: the text ends at the first null or at maxUnits, so a completely
// filled field needs no terminator.
std::wstring FromU16Field(const char16_t* field, size_t maxUnits) {
    size_t n = 0;
    while (n < maxUnits && field[n] != 0) ++n;
    return FromU16(std::u16string_view(field, n));
}

bool ToU16Field(std::wstring_view text, char16_t* field, size_t capacity) {
    if (capacity == 0) return false;
    std::u16string u = ToU16(text);
    // Text is stored whole or not at all, and the terminator counts: abc needs a capacity of 4. On
    // failure the field becomes an empty string, except with capacity 0, where there is no room
    // even for that.
    if (u.size() + 1 > capacity) {
        field[0] = 0;
        return false;
    }
    std::memcpy(field, u.data(), u.size() * sizeof(char16_t));
    field[u.size()] = 0;
    return true;
}

void AppendUtf8(std::string& out, std::wstring_view text) {
    // Plain ASCII (most names) is copied in one pass; the rest code point by code point.
    const size_t at = out.size();
    // Sized on the assumption of one byte per character. What out held before stays in front.
    out.resize(at + text.size());
    char* to = out.data() + at;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<char32_t>(text[i]);
        if (c >= 0x80) break;
        to[i] = static_cast<char>(c);
    }
    if (i == text.size()) return;
    // A character beyond ASCII was met: the unused tail is cut off so that the encoder can append
    // from this position, each character taking as many bytes as it needs.
    out.resize(at + i);
    for (; i < text.size(); ++i) AppendUtf8(out, static_cast<char32_t>(text[i]));
}

std::string ToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    AppendUtf8(out, text);
    return out;
}

// Cannot fail: a byte that starts no valid sequence becomes one U+FFFD and decoding goes on at the
// next byte. FromUtf8Strict is the variant that reports bad input instead.
std::wstring FromUtf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t c;
        if (!DecodeUtf8(text, i, c)) c = kReplacement;
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

bool FromUtf8Strict(std::string_view text, std::wstring* out) {
    // Decoded into a local first, so *out keeps its old content when the text turns out to be bad.
    std::wstring result;
    result.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t c;
        if (!DecodeUtf8(text, i, c)) return false;
        result.push_back(static_cast<wchar_t>(c));
    }
    if (out) *out = std::move(result);
    return true;
}

// StoreLe fixes the byte order, and no terminator is added. A character above 0xFFFF takes four
// bytes, the others two.
std::string ToUtf16LeBytes(std::wstring_view text) {
    std::u16string u = ToU16(text);
    std::string out(u.size() * 2, '\0');
    for (size_t i = 0; i < u.size(); ++i) StoreLe<uint16_t>(&out[2 * i], u[i]);
    return out;
}

std::wstring FromUtf16LeBytes(const void* bytes, size_t byteCount) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    // The division drops an odd last byte: 5 bytes give 2 units.
    std::u16string u(byteCount / 2, u'\0');
    for (size_t i = 0; i < u.size(); ++i) u[i] = LoadLe<uint16_t>(p + 2 * i);
    return FromU16(u);
}

namespace {

// Case mapping of the whole of Unicode, whatever locale the process runs in.
locale_t UnicodeLocale() {
    // Made on first use, once even with several threads, and kept for the life of the process.
    // Where C.UTF-8 is not available the plain C locale stands in.
    static locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return loc;
}

}  // namespace

wchar_t UpperChar(wchar_t c) {
    // ASCII is mapped by arithmetic, without the locale call, since names are mostly ASCII. The
    // mapping gives one character for one, so upper-casing never changes a text's length.
    if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
    return static_cast<wchar_t>(::towupper_l(static_cast<wint_t>(c), UnicodeLocale()));
}

std::wstring ToUpper(std::wstring_view text) {
    std::wstring out(text);
    for (auto& c : out) c = UpperChar(c);
    return out;
}

std::string UnescapeOctal(std::string_view field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash counts only with three octal digits after it; otherwise it is copied like
        // other characters. In a\040b the digits give 0 * 64 + 4 * 8 + 0 = 32, a space.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out.push_back(
                static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

bool SplitTableLine(std::string_view line, std::string* key, std::string* value) {
    const std::string trimmed = TrimBlanks(line);
    // A comment mark counts only as the first non-blank character; a later # or ; belongs to the
    // key or value.
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') return false;
    // The first equals sign splits the line, so the value may hold more of them: a = b=c gives key
    // a and value b=c. The key may come out empty.
    const size_t eq = trimmed.find('=');
    if (eq == std::string::npos) return false;
    *key = TrimBlanks(std::string_view(trimmed).substr(0, eq));
    *value = TrimBlanks(std::string_view(trimmed).substr(eq + 1));
    return true;
}

bool ParseDecimal(std::string_view text, size_t maxDigits, uint64_t* value) {
    // Nineteen digits always fit 64 bits (9999999999999999999 is below 2^64), so the loop needs no
    // overflow test whatever maxDigits says.
    if (text.empty() || text.size() > maxDigits || text.size() > 19) return false;
    uint64_t r = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        r = r * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = r;
    return true;
}

bool ParseDecimalU32(std::string_view text, uint32_t* value) {
    uint64_t r = 0;
    // Ten digits can still exceed 32 bits, so the range is tested as well: 4294967295 passes and
    // 4294967296 does not.
    if (!ParseDecimal(text, 10, &r) || r > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(r);
    return true;
}

std::string TrimBlanks(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Text made of blanks alone must stop here, as the substr below needs a valid first position.
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

std::wstring ToLower(std::wstring_view text) {
    std::wstring out(text);
    for (auto& c : out) {
        if (c < 0x80)
            c = (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
        else
            c = static_cast<wchar_t>(::towlower_l(static_cast<wint_t>(c), UnicodeLocale()));
    }
    return out;
}

// Orders by upper-cased code points, and a text that is the beginning of the other comes first.
// Folding upward puts letters before the underscore (A is 0x41, _ is 0x5F), so a list sorted this
// way must be searched with the same function.
int CompareNoCase(std::wstring_view a, std::wstring_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const wchar_t x = UpperChar(a[i]), y = UpperChar(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Texts of different length can be refused at once because folding keeps the length.
bool EqualsNoCase(std::wstring_view a, std::wstring_view b) { return a.size() == b.size() && CompareNoCase(a, b) == 0; }

bool SamePathNoCase(std::wstring_view a, std::wstring_view b) {
    const auto trim = [](std::wstring_view p) {
        while (!p.empty() && (p.back() == L'\\' || p.back() == L'/')) p.remove_suffix(1);
        return p;
    };
    return EqualsNoCase(trim(a), trim(b));
}

// Folds ASCII letters and nothing else. Other bytes must match exactly, so accented letters in
// UTF-8 that differ in case compare as different.
bool EqualsNoCaseA(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// ---- printf with Windows conventions -------------------------------------

namespace {

enum class Len { None, hh, h, l, ll, I64, I32, I, z, j, t, L, w };

// The length prefixes a conversion may carry, each before the shorter ones it
// begins with.
struct LenPrefix {
    const char* text;
    Len len;
};
constexpr LenPrefix kLenPrefixes[] = {
    {"I64", Len::I64}, {"I32", Len::I32}, {"I", Len::I}, {"hh", Len::hh}, {"h", Len::h}, {"ll", Len::ll},
    {"l", Len::l},     {"w", Len::w},     {"z", Len::z}, {"j", Len::j},   {"t", Len::t}, {"L", Len::L},
};

// The length prefix that p starts with (Len::None for none) and its length.
template <typename Ch>
Len ReadLenPrefix(const Ch* p, size_t* length) {
    for (const LenPrefix& prefix : kLenPrefixes) {
        size_t n = 0;
        while (prefix.text[n] && static_cast<Ch>(prefix.text[n]) == p[n]) ++n;
        // The whole prefix matched. The comparison cannot run past the format's end, because the
        // terminating null differs from the prefix characters and stops it.
        if (!prefix.text[n]) {
            *length = n;
            return prefix.len;
        }
    }
    *length = 0;
    return Len::None;
}

// What a conversion's flags ask for, each flag counted once however often it is written.
enum Flag : unsigned { kLeft = 1, kPlus = 2, kSpace = 4, kAlt = 8, kZero = 16 };

// A number's field is written through a buffer of this size by the C library:
// longer fields are cut to one less.
constexpr size_t kNumberBuffer = 512;
// Fields this wide or this precise go to the C library as they stand.
constexpr int kOwnDigitsLimit = 480;

// The text being made, gathered on the stack and made a string once at the end.
template <typename Ch>
class Sink {
public:
    Sink() = default;
    // Not copyable: begin_, p_ and end_ point into this object's own buffer, and a copy's pointers
    // would still refer to the original.
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    size_t Size() const { return static_cast<size_t>(p_ - begin_); }
    void Put(Ch c) {
        if (p_ == end_) Grow(1);
        *p_++ = c;
    }
    void Append(const Ch* s, size_t n) {
        // Growing may move the buffer, so s must not point into this sink's own text.
        if (static_cast<size_t>(end_ - p_) < n) Grow(n);
        std::memcpy(p_, s, n * sizeof(Ch));
        p_ += n;
    }
    void AppendAscii(const char* s, size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) Grow(n);
        // The step through unsigned char keeps a byte of 0x80 or more from turning into a negative
        // wide character.
        for (size_t i = 0; i < n; ++i) p_[i] = static_cast<Ch>(static_cast<unsigned char>(s[i]));
        p_ += n;
    }
    // Room for n more characters, written by the caller and then taken by Advance.
    Ch* Room(size_t n) {
        // The pointer returned is good until the next call that may grow the buffer.
        if (static_cast<size_t>(end_ - p_) < n) Grow(n);
        return p_;
    }
    void Advance(size_t n) { p_ += n; }
    void Fill(Ch c, size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) Grow(n);
        for (size_t i = 0; i < n; ++i) p_[i] = c;
        p_ += n;
    }
    // One character of the wide form: as it stands into wide text, UTF-8 into narrow text.
    void PutChar(wchar_t wc) {
        if constexpr (sizeof(Ch) != 1) {
            Put(wc);
        } else {
            auto c = static_cast<char32_t>(wc);
            // The narrow branch encodes into a small local array and appends it in one go, by the
            // same rules as AppendUtf8, including the U+FFFD for an invalid value.
            if (c < 0x80) return Put(static_cast<char>(c));
            if (!IsValidScalar(c)) c = kReplacement;
            char b[4];
            size_t n;
            if (c < 0x800) {
                b[0] = static_cast<char>(0xC0 | (c >> 6));
                b[1] = static_cast<char>(0x80 | (c & 0x3F));
                n = 2;
            } else if (c < 0x10000) {
                b[0] = static_cast<char>(0xE0 | (c >> 12));
                b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                b[2] = static_cast<char>(0x80 | (c & 0x3F));
                n = 3;
            } else {
                b[0] = static_cast<char>(0xF0 | (c >> 18));
                b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                b[3] = static_cast<char>(0x80 | (c & 0x3F));
                n = 4;
            }
            Append(b, n);
        }
    }
    // Ends the sink's use: once heap_ has been moved out, the three pointers no longer refer to
    // its text. maxChars counts elements of Ch, which are bytes in narrow output.
    std::basic_string<Ch> Take(size_t maxChars) {
        const size_t n = Size() < maxChars ? Size() : maxChars;
        if (!onHeap_) return std::basic_string<Ch>(local_, n);
        heap_.resize(n);
        return std::move(heap_);
    }

private:
    void Grow(size_t extra) {
        const size_t size = Size(), capacity = static_cast<size_t>(end_ - begin_);
        // At least doubles, so that many small appends cost few copies. A full local buffer of 256
        // that needs one more character grows to 512; one that needs 1000 more grows to 1256.
        const size_t want = size + extra > 2 * capacity ? size + extra : 2 * capacity;
        if (onHeap_) {
            heap_.resize(want);
        } else {
            heap_.resize(want);
            // The first growth carries the text over from the local array; later ones rely on
            // resize to keep what heap_ holds.
            std::memcpy(heap_.data(), local_, size * sizeof(Ch));
            onHeap_ = true;
        }
        begin_ = heap_.data();
        // resize may have moved the characters, so the write position is worked out again from the
        // size saved at the start.
        p_ = begin_ + size;
        end_ = begin_ + heap_.size();
    }

    static constexpr size_t kLocal = 256;
    Ch local_[kLocal];
    // Between calls begin_ <= p_ <= end_ holds: the text lies from begin_ to p_, and free room
    // from p_ to end_.
    Ch* begin_ = local_;
    Ch* p_ = local_;
    Ch* end_ = local_ + kLocal;
    bool onHeap_ = false;
    std::basic_string<Ch> heap_;
};

// Writes value in base 8, 10 or 16 backwards, ending at end; returns the first digit.
char* Digits(unsigned long long value, unsigned base, bool upper, char* end) {
    // The caller's buffer must have room in front of end for the longest result: 22 characters for
    // a 64-bit value in base 8. The loops run at least once, so 0 gives the digit 0. No terminator
    // is written.
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    if (base == 10) {
        do {
            *--p = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
    } else {
        // Base 16 takes four bits per digit and base 8 three, and base - 1 is the matching mask.
        const unsigned shift = base == 16 ? 4 : 3;
        do {
            *--p = digits[value & (base - 1)];
            value >>= shift;
        } while (value);
    }
    return p;
}

char* PutNumber(char* p, unsigned n) {
    // A 32-bit number has at most 10 digits. The return value is the position after the last one,
    // where ByLibrary goes on writing.
    char tmp[12];
    char* end = tmp + sizeof tmp;
    char* first = Digits(n, 10, false, end);
    while (first < end) *p++ = *first++;
    return p;
}

// A conversion the C library writes: floating point, pointers, and integers
// with '#' or fields wider than the library's buffer (it keeps the first 511
// characters of those).
template <typename Ch, typename T>
void ByLibrary(Sink<Ch>& out, unsigned flags, int width, bool hasPrecision, int precision, const char* length,
               char conv, T value) {
    // Holds the rebuilt conversion. The longest is 31 characters with its terminator: the percent
    // sign, 5 flags, 10 digits, a point, 10 digits, a 2-character length, the conversion and the
    // null.
    char cfmt[48];
    char* q = cfmt;
    *q++ = '%';
    if (flags & kLeft) *q++ = '-';
    if (flags & kPlus) *q++ = '+';
    if (flags & kSpace) *q++ = ' ';
    if (flags & kAlt) *q++ = '#';
    if (flags & kZero) *q++ = '0';
    if (width >= 0) q = PutNumber(q, static_cast<unsigned>(width));
    if (hasPrecision) {
        *q++ = '.';
        q = PutNumber(q, static_cast<unsigned>(precision));
    }
    while (*length) *q++ = *length++;
    *q++ = conv;
    *q = 0;
    char buf[kNumberBuffer];
    // Leaves an empty string for strlen should snprintf fail without writing.
    buf[0] = 0;
    std::snprintf(buf, sizeof buf, cfmt, value);
    out.AppendAscii(buf, std::strlen(buf));
}

// An integer field as the C library writes it, without '#'.
template <typename Ch>
void Number(Sink<Ch>& out, unsigned flags, int width, bool hasPrecision, int precision, char conv, bool negative,
            unsigned long long magnitude) {
    // These cases are handed over with length ll because the value has already been widened to 64
    // bits. For d and i the sign is put back on the magnitude first, as the library expects a
    // signed argument.
    if ((flags & kAlt) || width > kOwnDigitsLimit || (hasPrecision && precision > kOwnDigitsLimit))
        return conv == 'd' || conv == 'i'
                   ? ByLibrary(out, flags, width, hasPrecision, precision, "ll", conv,
                               negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude))
                   : ByLibrary(out, flags, width, hasPrecision, precision, "ll", conv, magnitude);
    const unsigned base = conv == 'x' || conv == 'X' ? 16 : conv == 'o' ? 8 : 10;
    // Enough for the 22 octal digits of a 64-bit value.
    char tmp[24];
    char* end = tmp + sizeof tmp;
    char* first = Digits(magnitude, base, conv == 'X', end);
    // An explicit precision of 0 prints the value 0 as no digits at all, as the C standard asks;
    // sign and padding still apply.
    if (hasPrecision && precision == 0 && magnitude == 0) first = end;
    const size_t digits = static_cast<size_t>(end - first);
    char sign = 0;
    if (conv == 'd' || conv == 'i') {
        if (negative)
            sign = '-';
        else if (flags & kPlus)
            sign = '+';
        else if (flags & kSpace)
            sign = ' ';
    }
    // The precision is a minimum number of digits, filled up with zeros. For %8.3d and -5 there is
    // 1 digit, so zeros is 2, field is 1 + 2 + 1 = 4 and pad is 4, which gives four blanks and
    // then -005.
    size_t zeros =
        hasPrecision && static_cast<size_t>(precision) > digits ? static_cast<size_t>(precision) - digits : 0;
    size_t field = (sign ? 1 : 0) + zeros + digits;
    size_t pad = width > 0 && static_cast<size_t>(width) > field ? static_cast<size_t>(width) - field : 0;
    // The zero flag turns the padding into zeros after the sign, unless left alignment or a
    // precision overrides it. For %+06d and 42, field is 3 and pad is 3, so the result is +00042.
    if (!(flags & kLeft) && (flags & kZero) && !hasPrecision) {
        zeros += pad;
        pad = 0;
    }
    if (!(flags & kLeft)) out.Fill(static_cast<Ch>(' '), pad);
    if (sign) out.Put(static_cast<Ch>(sign));
    out.Fill(static_cast<Ch>('0'), zeros);
    out.AppendAscii(first, digits);
    if (flags & kLeft) out.Fill(static_cast<Ch>(' '), pad);
}

// A narrow string as the wide text it decodes to (each bad byte one U+FFFD), at most
// limit characters of it, padded to width.
template <typename Ch>
void NarrowString(Sink<Ch>& out, const char* s, size_t limit, bool left, int width) {
    const std::string_view text(s);
    // The first pass only measures, because padding on the left has to be written before the text.
    // units counts decoded characters, not bytes: a two-byte letter in a field of width 4 gets 3
    // blanks.
    size_t i = 0, units = 0;
    while (i < text.size() && units < limit && static_cast<unsigned char>(text[i]) < 0x80) ++i, ++units;
    const size_t ascii = i;
    bool clean = true;
    while (i < text.size() && units < limit) {
        char32_t c;
        if (!DecodeUtf8(text, i, c)) clean = false;
        ++units;
    }
    const size_t pad = width > 0 && static_cast<size_t>(width) > units ? static_cast<size_t>(width) - units : 0;
    if (!left) out.Fill(static_cast<Ch>(' '), pad);
    // Narrow output of well-formed text can take the measured bytes unchanged. Wide output, or
    // text with bad bytes, decodes the part after the ASCII run a second time.
    if (sizeof(Ch) == 1 && clean) {
        out.AppendAscii(s, i);
    } else {
        out.AppendAscii(s, ascii);
        for (size_t k = ascii; k < i;) {
            char32_t c;
            if (!DecodeUtf8(text, k, c)) c = kReplacement;
            out.PutChar(static_cast<wchar_t>(c));
        }
    }
    if (left) out.Fill(static_cast<Ch>(' '), pad);
}

template <typename Ch>
void WideString(Sink<Ch>& out, const wchar_t* s, size_t limit, bool left, int width) {
    // With a precision the text is read no further than limit, so it may then lack a terminator.
    const size_t n = limit == static_cast<size_t>(-1) ? std::wcslen(s) : ::wcsnlen(s, limit);
    const size_t pad = width > 0 && static_cast<size_t>(width) > n ? static_cast<size_t>(width) - n : 0;
    if (!left) out.Fill(static_cast<Ch>(' '), pad);
    if constexpr (sizeof(Ch) != 1) {
        out.Append(s, n);
    } else {
        // ASCII byte for byte, the rest as UTF-8.
        char* to = out.Room(n);
        size_t k = 0;
        for (; k < n && static_cast<uint32_t>(s[k]) < 0x80; ++k) to[k] = static_cast<char>(s[k]);
        // Takes the ASCII run into the sink before PutChar appends, since PutChar may grow the
        // buffer and make the pointer stale.
        out.Advance(k);
        for (; k < n; ++k) out.PutChar(s[k]);
    }
    if (left) out.Fill(static_cast<Ch>(' '), pad);
}

template <typename Ch>
std::basic_string<Ch> FormatImpl(const Ch* fmt, va_list ap, size_t maxChars) {
    if (!fmt) return {};
    constexpr bool wideFormat = sizeof(Ch) != 1;
    Sink<Ch> out;
    const Ch* p = fmt;
    while (*p) {
        // Work stops once the limit is reached. The last piece may have gone past it, and Take
        // cuts the surplus.
        if (out.Size() >= maxChars) break;
        if (*p != '%') {
            const Ch* run = p;
            while (*p && *p != '%') ++p;
            out.Append(run, static_cast<size_t>(p - run));
            continue;
        }
        // Kept so that an unknown or unfinished conversion can be copied to the output from its
        // percent sign on.
        const Ch* start = p++;
        if (*p == '%') {
            out.Put('%');
            ++p;
            continue;
        }
        unsigned flags = 0;
        for (;; ++p) {
            if (*p == '-')
                flags |= kLeft;
            else if (*p == '+')
                flags |= kPlus;
            else if (*p == ' ')
                flags |= kSpace;
            else if (*p == '#')
                flags |= kAlt;
            else if (*p == '0')
                flags |= kZero;
            else
                break;
        }
        // -1 stands for no width, and ByLibrary then leaves the width out of the format it builds.
        int width = -1;
        bool widthStar = false;
        if (*p == '*') {
            widthStar = true;
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') width = (width < 0 ? 0 : width * 10) + (*p++ - '0');
        }
        int precision = -1;
        bool hasPrecision = false, precisionStar = false;
        if (*p == '.') {
            hasPrecision = true;
            // A point without digits means a precision of 0, so %.f prints no decimals.
            precision = 0;
            ++p;
            if (*p == '*') {
                precisionStar = true;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
            }
        }
        size_t prefixLength = 0;
        const Len len = ReadLenPrefix(p, &prefixLength);
        p += prefixLength;
        const Ch conv = *p;
        if (!conv) {
            // A lone trailing '%...' is written as it stands.
            out.Append(start, static_cast<size_t>(p - start));
            break;
        }
        ++p;
        // The star arguments are taken in the order C passes them: width, then precision, then the
        // value. Swapping these steps would shift the arguments that follow.
        if (widthStar) {
            width = va_arg(ap, int);
            // A negative width argument means left alignment in a field of its absolute size: -6
            // acts like %-6d.
            if (width < 0) {
                flags |= kLeft;
                width = -width;
            }
        }
        if (precisionStar) {
            precision = va_arg(ap, int);
            // A negative precision argument counts as none given.
            if (precision < 0) hasPrecision = false;
        }

        switch (conv) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                const char c = static_cast<char>(conv);
                bool negative = false;
                unsigned long long magnitude;
                if (c == 'd' || c == 'i') {
                    long long v;
                    switch (len) {
                        case Len::I64:
                        case Len::ll:
                        case Len::j:
                            v = va_arg(ap, long long);
                            break;
                        case Len::I:
                        case Len::z:
                        case Len::t:
                            // These lengths read an argument of pointer size and then view it as
                            // signed, so a negative ptrdiff_t keeps its sign.
                            v = static_cast<long long>(va_arg(ap, size_t));
                            break;
                        case Len::hh:
                            // NOLINTNEXTLINE(bugprone-signed-char-misuse): %hhd prints the argument as a signed char
                            v = static_cast<signed char>(va_arg(ap, int));
                            break;
                        case Len::h:
                            // Small types arrive promoted to int, so they are read as int and then
                            // narrowed: %hd of 65537 prints 1.
                            v = static_cast<short>(va_arg(ap, int));
                            break;
                        default:  // none, l, I32: 32-bit as on Windows
                            v = va_arg(ap, int);
                            break;
                    }
                    negative = v < 0;
                    // Negating in unsigned arithmetic is defined even for the smallest long long,
                    // whose magnitude has no signed counterpart.
                    magnitude = negative ? 0 - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
                } else {
                    switch (len) {
                        case Len::I64:
                        case Len::ll:
                        case Len::j:
                            magnitude = va_arg(ap, unsigned long long);
                            break;
                        case Len::I:
                        case Len::z:
                        case Len::t:
                            magnitude = va_arg(ap, size_t);
                            break;
                        case Len::hh:
                            magnitude = static_cast<unsigned char>(va_arg(ap, int));
                            break;
                        case Len::h:
                            magnitude = static_cast<unsigned short>(va_arg(ap, int));
                            break;
                        default:
                            // Cut to 32 bits before widening, so %u of -1 prints 4294967295 and
                            // not a 64-bit number.
                            magnitude = static_cast<unsigned>(va_arg(ap, int));
                            break;
                    }
                }
                Number(out, flags, width, hasPrecision, precision, c, negative, magnitude);
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                // A float arrives as double through the variable arguments, so L is the only
                // length that changes the type read here.
                if (len == Len::L)
                    ByLibrary(out, flags, width, hasPrecision, precision, "L", static_cast<char>(conv),
                              va_arg(ap, long double));
                else
                    ByLibrary(out, flags, width, hasPrecision, precision, "", static_cast<char>(conv),
                              va_arg(ap, double));
                break;
            case 'p':
                ByLibrary(out, flags, width, hasPrecision, precision, "", 'p', va_arg(ap, void*));
                break;
            // The pointer is still taken from the list, so that the next conversion reads its own
            // argument.
            case 'n':
                (void)va_arg(ap, void*);  // never written through
                break;
            case 's':
            case 'S':
            case 'c':
            case 'C': {
                const bool upper = conv == 'S' || conv == 'C';
                bool wideArg;
                if (len == Len::h)
                    wideArg = false;
                else if (len == Len::l || len == Len::w)
                    wideArg = true;
                else
                    wideArg = wideFormat != upper;
                const bool left = (flags & kLeft) != 0;
                if (conv == 's' || conv == 'S') {
                    const size_t limit =
                        hasPrecision && precision >= 0 ? static_cast<size_t>(precision) : static_cast<size_t>(-1);
                    if (wideArg) {
                        const wchar_t* s = va_arg(ap, const wchar_t*);
                        WideString(out, s ? s : L"(null)", limit, left, width);
                    } else {
                        const char* s = va_arg(ap, const char*);
                        NarrowString(out, s ? s : "(null)", limit, left, width);
                    }
                } else {
                    const int c = va_arg(ap, int);
                    // A single narrow byte of 0x80 or more is no complete UTF-8 character, so it
                    // is shown as U+FFFD.
                    const wchar_t wc = wideArg                                ? static_cast<wchar_t>(c)
                                       : static_cast<unsigned char>(c) < 0x80 ? static_cast<wchar_t>(c & 0x7F)
                                                                              : static_cast<wchar_t>(kReplacement);
                    // The character itself fills one place of the field, so a width of 5 adds 4
                    // blanks.
                    const size_t pad = width > 1 ? static_cast<size_t>(width) - 1 : 0;
                    if (!left) out.Fill(static_cast<Ch>(' '), pad);
                    out.PutChar(wc);
                    if (left) out.Fill(static_cast<Ch>(' '), pad);
                }
                break;
            }
            default:
                // Unknown conversion: copy it as it stands.
                out.Append(start, static_cast<size_t>(p - start));
                break;
        }
    }
    return out.Take(maxChars);
}

}  // namespace

namespace {
// FormatImpl of a copy of args: the caller's list stays where it was.
template <typename Ch>
std::basic_string<Ch> FormatCopy(const Ch* format, va_list args, size_t maxChars) {
    va_list copy;
    // On some platforms va_list is an array type, and reading from the parameter would move the
    // caller's list along; the copy prevents that and needs its own va_end.
    va_copy(copy, args);
    std::basic_string<Ch> out = FormatImpl<Ch>(format, copy, maxChars);
    va_end(copy);
    return out;
}
}  // namespace

std::wstring FormatV(const wchar_t* format, va_list args, size_t maxChars) {
    return FormatCopy(format, args, maxChars);
}

std::string FormatVA(const char* format, va_list args, size_t maxChars) { return FormatCopy(format, args, maxChars); }

std::wstring Format(const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    // FormatV reads from a copy, so ap is still at its start afterwards and just has to be ended
    // here.
    std::wstring out = FormatV(format, ap);
    va_end(ap);
    return out;
}

std::string FormatA(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string out = FormatVA(format, ap);
    va_end(ap);
    return out;
}

}  // namespace plat
