#include "MessageFormat.h"

#include <cwchar>
#include <cwctype>
#include <vector>

#include "Errors.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

// What an argument is read as from the va_list.
enum class ArgKind { None, Int32, Int64, SizeT, Pointer, WideText, NarrowText, Double };

struct Insert {
    int number = 0;
    std::wstring spec;  // the printf conversion, "%" included
    ArgKind kind = ArgKind::None;
};

// The kind of a printf conversion (flags, width and precision before it), or None.
ArgKind KindOf(const std::wstring& type) {
    size_t i = 0;
    while (i < type.size() && std::wcschr(L"-+ #0", type[i])) ++i;
    while (i < type.size() && (std::iswdigit(type[i]) || type[i] == L'.')) ++i;
    std::wstring size;
    while (i < type.size() && std::wcschr(L"hlIL6432", type[i]) && !(type[i] == L'I' && i + 1 == type.size()))
        size += type[i++];
    if (i + 1 != type.size()) return ArgKind::None;
    const wchar_t conv = type[i];
    switch (conv) {
        case L'd':
        case L'i':
        case L'u':
        case L'x':
        case L'X':
        case L'o':
            if (size == L"I64" || size == L"ll") return ArgKind::Int64;
            if (size == L"I") return ArgKind::SizeT;
            if (size.empty() || size == L"l" || size == L"h" || size == L"hh" || size == L"I32") return ArgKind::Int32;
            return ArgKind::None;
        case L'c':
        case L'C':
            return size.empty() || size == L"h" || size == L"l" || size == L"w" ? ArgKind::Int32 : ArgKind::None;
        case L's':
            if (size == L"h") return ArgKind::NarrowText;
            return size.empty() || size == L"l" ? ArgKind::WideText : ArgKind::None;
        case L'S':
            if (size == L"l") return ArgKind::WideText;
            return size.empty() || size == L"h" ? ArgKind::NarrowText : ArgKind::None;
        case L'p':
            return size.empty() ? ArgKind::Pointer : ArgKind::None;
        case L'e':
        case L'E':
        case L'f':
        case L'g':
        case L'G':
            return size.empty() ? ArgKind::Double : ArgKind::None;
        default:
            return ArgKind::None;
    }
}

struct Value {
    ArgKind kind = ArgKind::None;
    int64_t integer = 0;
    const void* pointer = nullptr;
    double real = 0;
};

std::wstring FormatValue(const std::wstring& spec, const Value& v) {
    switch (v.kind) {
        case ArgKind::Int32:
            return Format(spec.c_str(), static_cast<int32_t>(v.integer));
        case ArgKind::Int64:
            return Format(spec.c_str(), static_cast<long long>(v.integer));
        case ArgKind::SizeT:
            return Format(spec.c_str(), static_cast<size_t>(v.integer));
        case ArgKind::Pointer:
            return Format(spec.c_str(), v.pointer);
        case ArgKind::WideText:
            return Format(spec.c_str(), v.pointer ? static_cast<const wchar_t*>(v.pointer) : L"(null)");
        case ArgKind::NarrowText:
            return Format(spec.c_str(), v.pointer ? static_cast<const char*>(v.pointer) : "(null)");
        case ArgKind::Double:
            return Format(spec.c_str(), v.real);
        case ArgKind::None:
            break;
    }
    return std::wstring();
}

}  // namespace

DWORD FormatMessageText(const wchar_t* templ, va_list* args, std::wstring* out, size_t maxChars) {
    if (!templ || !out) return ERROR_INVALID_PARAMETER;
    // One pass to parse: literal text and inserts in order.
    struct Piece {
        std::wstring text;
        int insert = 0;  // 1..99: an insert; 0: text
        std::wstring spec;
    };
    std::vector<Piece> pieces;
    std::vector<ArgKind> kinds(100, ArgKind::None);
    std::wstring text;
    int highest = 0;
    const size_t n = std::wcslen(templ);
    for (size_t i = 0; i < n; ++i) {
        if (templ[i] != L'%') {
            text += templ[i];
            continue;
        }
        if (++i == n) return ERROR_INVALID_PARAMETER;
        const wchar_t c = templ[i];
        if (c == L'0') break;
        if (c >= L'1' && c <= L'9') {
            int number = c - L'0';
            if (i + 1 < n && std::iswdigit(templ[i + 1])) number = number * 10 + (templ[++i] - L'0');
            if (i + 1 < n && std::iswdigit(templ[i + 1])) return ERROR_INVALID_PARAMETER;
            std::wstring type = L"s";
            if (i + 1 < n && templ[i + 1] == L'!') {
                const wchar_t* end = std::wcschr(templ + i + 2, L'!');
                if (!end) return ERROR_INVALID_PARAMETER;
                type.assign(templ + i + 2, end);
                i = static_cast<size_t>(end - templ);
            }
            if (!args) {
                text += L'%';
                text += std::to_wstring(number);
                if (type != L"s") text += L"!" + type + L"!";
                continue;
            }
            const ArgKind kind = KindOf(type);
            if (kind == ArgKind::None) return ERROR_INVALID_PARAMETER;
            if (kinds[number] != ArgKind::None && kinds[number] != kind) return ERROR_INVALID_PARAMETER;
            kinds[number] = kind;
            if (number > highest) highest = number;
            pieces.push_back({std::move(text), 0, {}});
            text.clear();
            pieces.push_back({{}, number, L"%" + type});
            continue;
        }
        // "%%", "%.", "%!", "% " and the rest stand for the character itself.
        text += c == L'n' ? L"\r\n" : c == L't' ? L"\t" : c == L'r' ? L"\r" : c == L'b' ? L" " : std::wstring(1, c);
    }
    pieces.push_back({std::move(text), 0, {}});

    // The arguments, in the order of their numbers.
    std::vector<Value> values(static_cast<size_t>(highest) + 1);
    if (args) {
        for (int k = 1; k <= highest; ++k) {
            Value& v = values[k];
            v.kind = kinds[k];
            switch (v.kind) {
                case ArgKind::Int32:
                    v.integer = va_arg(*args, int32_t);
                    break;
                case ArgKind::Int64:
                    v.integer = va_arg(*args, long long);
                    break;
                case ArgKind::SizeT:
                    v.integer = static_cast<int64_t>(va_arg(*args, size_t));
                    break;
                case ArgKind::Double:
                    v.real = va_arg(*args, double);
                    break;
                case ArgKind::Pointer:
                case ArgKind::WideText:
                case ArgKind::NarrowText:
                    v.pointer = va_arg(*args, const void*);
                    break;
                case ArgKind::None:
                    (void)va_arg(*args, void*);
                    break;
            }
        }
    }
    std::wstring result;
    for (const Piece& p : pieces) {
        result += p.insert ? FormatValue(p.spec, values[p.insert]) : p.text;
        if (result.size() >= maxChars) {
            result.resize(maxChars);
            break;
        }
    }
    *out = std::move(result);
    return 0;
}

}  // namespace plat
