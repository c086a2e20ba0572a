#include "Text.h"

#include <locale.h>

#include <cstdio>
#include <cwctype>
#include <vector>

#include "Coding.h"

#pragma GCC visibility pop

namespace plat {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsValidScalar(char32_t c) { return c < 0x110000 && !(c >= 0xD800 && c <= 0xDFFF); }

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
    if (i + len > text.size()) {
        ++i;
        return false;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        c = (c << 6) | (b & 0x3F);
    }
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

std::wstring FromU16Field(const char16_t* field, size_t maxUnits) {
    size_t n = 0;
    while (n < maxUnits && field[n] != 0) ++n;
    return FromU16(std::u16string_view(field, n));
}

bool ToU16Field(std::wstring_view text, char16_t* field, size_t capacity) {
    if (capacity == 0) return false;
    std::u16string u = ToU16(text);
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
    out.resize(at + text.size());
    char* to = out.data() + at;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<char32_t>(text[i]);
        if (c >= 0x80) break;
        to[i] = static_cast<char>(c);
    }
    if (i == text.size()) return;
    out.resize(at + i);
    for (; i < text.size(); ++i) AppendUtf8(out, static_cast<char32_t>(text[i]));
}

std::string ToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    AppendUtf8(out, text);
    return out;
}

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

std::string ToUtf16LeBytes(std::wstring_view text) {
    std::u16string u = ToU16(text);
    std::string out(u.size() * 2, '\0');
    for (size_t i = 0; i < u.size(); ++i) StoreLe<uint16_t>(&out[2 * i], u[i]);
    return out;
}

std::wstring FromUtf16LeBytes(const void* bytes, size_t byteCount) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::u16string u(byteCount / 2, u'\0');
    for (size_t i = 0; i < u.size(); ++i) u[i] = LoadLe<uint16_t>(p + 2 * i);
    return FromU16(u);
}

namespace {

// Case mapping of the whole of Unicode, whatever locale the process runs in.
locale_t UnicodeLocale() {
    static locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return loc;
}

}  // namespace

wchar_t UpperChar(wchar_t c) {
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
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') return false;
    const size_t eq = trimmed.find('=');
    if (eq == std::string::npos) return false;
    *key = TrimBlanks(std::string_view(trimmed).substr(0, eq));
    *value = TrimBlanks(std::string_view(trimmed).substr(eq + 1));
    return true;
}

std::string TrimBlanks(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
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

int CompareNoCase(std::wstring_view a, std::wstring_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const wchar_t x = UpperChar(a[i]), y = UpperChar(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) { return a.size() == b.size() && CompareNoCase(a, b) == 0; }

bool SamePathNoCase(std::wstring_view a, std::wstring_view b) {
    const auto trim = [](std::wstring_view p) {
        while (!p.empty() && (p.back() == L'\\' || p.back() == L'/')) p.remove_suffix(1);
        return p;
    };
    return EqualsNoCase(trim(a), trim(b));
}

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

template <typename Ch>
struct Spec {
    std::string flags;
    int width = -1;
    bool widthStar = false;
    int precision = -1;
    bool hasPrecision = false;
    bool precisionStar = false;
    Len len = Len::None;
    Ch conv = 0;
};

template <typename Ch>
void AppendText(std::basic_string<Ch>& out, const std::wstring& text) {
    if constexpr (sizeof(Ch) == 1)
        out += ToUtf8(text);
    else
        out += text;
}

template <typename Ch>
void AppendAscii(std::basic_string<Ch>& out, const char* s) {
    while (*s) out.push_back(static_cast<Ch>(static_cast<unsigned char>(*s++)));
}

template <typename Ch>
void AppendPadded(std::basic_string<Ch>& out, const std::wstring& body, const Spec<Ch>& spec, int width) {
    const bool left = spec.flags.find('-') != std::string::npos;
    const int pad = width > static_cast<int>(body.size()) ? width - static_cast<int>(body.size()) : 0;
    if (!left) out.append(static_cast<size_t>(pad), static_cast<Ch>(' '));
    AppendText(out, body);
    if (left) out.append(static_cast<size_t>(pad), static_cast<Ch>(' '));
}

template <typename Ch>
std::basic_string<Ch> FormatImpl(const Ch* fmt, va_list ap, size_t maxChars) {
    std::basic_string<Ch> out;
    if (!fmt) return out;
    const bool wideFormat = sizeof(Ch) != 1;
    const Ch* p = fmt;
    while (*p) {
        if (out.size() >= maxChars) break;
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        const Ch* start = p++;
        if (*p == '%') {
            out.push_back('%');
            ++p;
            continue;
        }
        Spec<Ch> spec;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0')
            spec.flags.push_back(static_cast<char>(*p++));
        if (*p == '*') {
            spec.widthStar = true;
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (*p++ - '0');
        }
        if (*p == '.') {
            spec.hasPrecision = true;
            spec.precision = 0;
            ++p;
            if (*p == '*') {
                spec.precisionStar = true;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') spec.precision = spec.precision * 10 + (*p++ - '0');
            }
        }
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            spec.len = Len::I64;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            spec.len = Len::I32;
            p += 3;
        } else if (p[0] == 'I') {
            spec.len = Len::I;
            ++p;
        } else if (p[0] == 'h' && p[1] == 'h') {
            spec.len = Len::hh;
            p += 2;
        } else if (p[0] == 'h') {
            spec.len = Len::h;
            ++p;
        } else if (p[0] == 'l' && p[1] == 'l') {
            spec.len = Len::ll;
            p += 2;
        } else if (p[0] == 'l') {
            spec.len = Len::l;
            ++p;
        } else if (p[0] == 'w') {
            spec.len = Len::w;
            ++p;
        } else if (p[0] == 'z') {
            spec.len = Len::z;
            ++p;
        } else if (p[0] == 'j') {
            spec.len = Len::j;
            ++p;
        } else if (p[0] == 't') {
            spec.len = Len::t;
            ++p;
        } else if (p[0] == 'L') {
            spec.len = Len::L;
            ++p;
        }
        spec.conv = *p;
        if (!spec.conv) {
            // A lone trailing '%...' is written as it stands.
            for (const Ch* q = start; q < p; ++q) out.push_back(*q);
            break;
        }
        ++p;
        int width = spec.width;
        if (spec.widthStar) {
            width = va_arg(ap, int);
            if (width < 0) {
                spec.flags.push_back('-');
                width = -width;
            }
        }
        int precision = spec.precision;
        if (spec.precisionStar) {
            precision = va_arg(ap, int);
            if (precision < 0) spec.hasPrecision = false;
        }

        std::string cfmt = "%" + spec.flags;
        if (width >= 0) cfmt += std::to_string(width);
        if (spec.hasPrecision) cfmt += "." + std::to_string(precision);
        char buf[512];

        switch (spec.conv) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                const char conv = static_cast<char>(spec.conv);
                const bool isSigned = conv == 'd' || conv == 'i';
                switch (spec.len) {
                    case Len::I64:
                    case Len::ll:
                    case Len::j:
                        cfmt += "ll";
                        cfmt += conv;
                        if (isSigned)
                            std::snprintf(buf, sizeof buf, cfmt.c_str(), va_arg(ap, long long));
                        else
                            std::snprintf(buf, sizeof buf, cfmt.c_str(), va_arg(ap, unsigned long long));
                        break;
                    case Len::I:
                    case Len::z:
                    case Len::t:
                        cfmt += "z";
                        cfmt += conv;
                        std::snprintf(buf, sizeof buf, cfmt.c_str(), va_arg(ap, size_t));
                        break;
                    case Len::hh:
                        cfmt += "hh";
                        cfmt += conv;
                        std::snprintf(buf, sizeof buf, cfmt.c_str(), va_arg(ap, int));
                        break;
                    case Len::h:
                        cfmt += "h";
                        cfmt += conv;
                        std::snprintf(buf, sizeof buf, cfmt.c_str(), va_arg(ap, int));
                        break;
                    default:  // none, l, I32: 32-bit as on Windows
                        cfmt += conv;
                        std::snprintf(buf, sizeof buf, cfmt.c_str(), va_arg(ap, int));
                        break;
                }
                AppendAscii(out, buf);
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A': {
                cfmt += static_cast<char>(spec.conv);
                if (spec.len == Len::L) {
                    cfmt.insert(cfmt.size() - 1, "L");
                    std::snprintf(buf, sizeof buf, cfmt.c_str(), va_arg(ap, long double));
                } else {
                    std::snprintf(buf, sizeof buf, cfmt.c_str(), va_arg(ap, double));
                }
                AppendAscii(out, buf);
                break;
            }
            case 'p': {
                cfmt += 'p';
                std::snprintf(buf, sizeof buf, cfmt.c_str(), va_arg(ap, void*));
                AppendAscii(out, buf);
                break;
            }
            case 'n':
                (void)va_arg(ap, void*);  // never written through
                break;
            case 's':
            case 'S':
            case 'c':
            case 'C': {
                const bool upper = spec.conv == 'S' || spec.conv == 'C';
                bool wideArg;
                if (spec.len == Len::h)
                    wideArg = false;
                else if (spec.len == Len::l || spec.len == Len::w)
                    wideArg = true;
                else
                    wideArg = wideFormat != upper;
                std::wstring body;
                if (spec.conv == 's' || spec.conv == 'S') {
                    if (wideArg) {
                        const wchar_t* s = va_arg(ap, const wchar_t*);
                        body = s ? std::wstring(s) : std::wstring(L"(null)");
                    } else {
                        const char* s = va_arg(ap, const char*);
                        body = s ? FromUtf8(s) : std::wstring(L"(null)");
                    }
                    if (spec.hasPrecision && precision >= 0 && body.size() > static_cast<size_t>(precision))
                        body.resize(static_cast<size_t>(precision));
                } else {
                    const int c = va_arg(ap, int);
                    if (wideArg)
                        body.assign(1, static_cast<wchar_t>(c));
                    else
                        body = FromUtf8(std::string(1, static_cast<char>(c)));
                }
                AppendPadded(out, body, spec, width);
                break;
            }
            default:
                // Unknown conversion: copy it as it stands.
                for (const Ch* q = start; q < p; ++q) out.push_back(*q);
                break;
        }
    }
    if (out.size() > maxChars) out.resize(maxChars);
    return out;
}

}  // namespace

std::wstring FormatV(const wchar_t* format, va_list args, size_t maxChars) {
    va_list copy;
    va_copy(copy, args);
    std::wstring out = FormatImpl<wchar_t>(format, copy, maxChars);
    va_end(copy);
    return out;
}

std::string FormatVA(const char* format, va_list args, size_t maxChars) {
    va_list copy;
    va_copy(copy, args);
    std::string out = FormatImpl<char>(format, copy, maxChars);
    va_end(copy);
    return out;
}

std::wstring Format(const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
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
