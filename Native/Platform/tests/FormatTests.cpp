// What Format and FormatA write, byte for byte, for the conversions the system
// uses and the odd ones it may meet: flags, width, precision, '*', every length
// prefix, null and badly coded strings, unknown and unfinished conversions, and
// the cut at maxChars.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string_view>

#include "Text.h"

using namespace plat;
using namespace std::literals;

namespace {

// Prints text as a C++ literal, so a failing case shows exactly what came out.
std::string Literal(std::string_view s) {
    std::string out = "\"";
    char buf[8];
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"sv";
}

std::string Literal(std::wstring_view s) {
    std::string out = "L\"";
    char buf[16];
    for (wchar_t c : s) {
        if (c >= 0x20 && c < 0x7F && c != L'"' && c != L'\\') {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buf, sizeof buf, "\\x%X\" L\"", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out + "\"sv";
}

std::wstring Widen(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

struct NumberCase {  // the same format, narrow and wide; the output is plain ASCII
    int line;
    std::string_view want;
    std::string (*narrow)();
    std::wstring (*wide)();
};

struct NarrowCase {
    int line;
    std::string_view want;
    std::string (*make)();
};

struct WideCase {
    int line;
    std::wstring_view want;
    std::wstring (*make)();
};

#define BOTH(want, fmt, ...)                                                    \
    {                                                                           \
        __LINE__, want, [] { return FormatA(fmt __VA_OPT__(, ) __VA_ARGS__); }, \
            [] { return Format(L"" fmt __VA_OPT__(, ) __VA_ARGS__); }           \
    }
#define NARROW(want, ...)                                   \
    {                                                       \
        __LINE__, want, [] { return FormatA(__VA_ARGS__); } \
    }
#define WIDE(want, ...)                                    \
    {                                                      \
        __LINE__, want, [] { return Format(__VA_ARGS__); } \
    }

const wchar_t kLoneSurrogate[] = {0xD800, L'a', 0};
const wchar_t kBeyondUnicode[] = {0x110000, L'b', 0};
const wchar_t kNegative[] = {static_cast<wchar_t>(-1), L'c', 0};
const char* const kNullA = nullptr;
const wchar_t* const kNullW = nullptr;
int gCount = 0;

const NumberCase kNumbers[] = {
    BOTH("0"sv, "%d", 0),
    BOTH("42"sv, "%d", 42),
    BOTH("-42"sv, "%d", -42),
    BOTH("2147483647"sv, "%d", INT_MAX),
    BOTH("-2147483648"sv, "%d", INT_MIN),
    BOTH("-7"sv, "%i", -7),
    BOTH("4294967295"sv, "%u", -1),
    BOTH("0"sv, "%u", 0u),
    BOTH("ff"sv, "%x", 255),
    BOTH("ffffffff"sv, "%x", -1),
    BOTH("ABCDEF"sv, "%X", 0xabcdef),
    BOTH("10"sv, "%o", 8),
    BOTH("   42"sv, "%5d", 42),
    BOTH("42   |"sv, "%-5d|", 42),
    BOTH("-0042"sv, "%05d", -42),
    BOTH("+42"sv, "%+d", 42),
    BOTH("-42"sv, "%+d", -42),
    BOTH(" 42"sv, "% d", 42),
    BOTH("   42"sv, "% 5d", 42),
    BOTH("+0042"sv, "%+05d", 42),
    BOTH("+42"sv, "% +d", 42),
    BOTH("42   |"sv, "%-05d|", 42),
    BOTH("42   |"sv, "%0-5d|", 42),
    BOTH("42   |"sv, "%--5d|", 42),
    BOTH("007"sv, "%.3d", 7),
    BOTH("|"sv, "%.0d|", 0),
    BOTH("|"sv, "%.d|", 0),
    BOTH("     |"sv, "%5.0d|", 0),
    BOTH("     007"sv, "%08.3d", 7),
    BOTH("-007"sv, "%.3d", -7),
    BOTH("+007"sv, "%+.3d", 7),
    BOTH("00000000ff"sv, "%.10x", 255),
    BOTH("0xff"sv, "%#x", 255),
    BOTH("0"sv, "%#X", 0),
    BOTH("010"sv, "%#o", 8),
    BOTH("0"sv, "%#o", 0),
    BOTH("0"sv, "%#.0o", 0),
    BOTH("0x0000ff"sv, "%#08x", 255),
    BOTH("5"sv, "%+u", 5),
    BOTH("5"sv, "% x", 5),
    BOTH("000123"sv, "%06d", 123),
    BOTH("1234567"sv, "%06d", 1234567),
    BOTH("-00001"sv, "%06d", -1),
    BOTH("0000ff"sv, "%06x", 255),
    BOTH("   42"sv, "%*d", 5, 42),
    BOTH("42   |"sv, "%*d|", -5, 42),
    BOTH("42   |"sv, "%-*d|", -5, 42),
    BOTH("007"sv, "%.*d", 3, 7),
    BOTH("0"sv, "%.*d", -1, 0),
    BOTH("   007"sv, "%*.*d", 6, 3, 7),
    BOTH("0007"sv, "%0*d", 4, 7),
    BOTH("-1"sv, "%ld", -1),
    BOTH("3000000000"sv, "%lu", 3000000000u),
    BOTH("deadbeef"sv, "%lx", 0xdeadbeefu),
    BOTH("-9223372036854775808"sv, "%I64d", LLONG_MIN),
    BOTH("18446744073709551615"sv, "%I64u", ULLONG_MAX),
    BOTH("123456789abcdef0"sv, "%I64x", 0x123456789abcdef0ULL),
    BOTH("-1"sv, "%lld", -1LL),
    BOTH("18446744073709551615"sv, "%llu", ULLONG_MAX),
    BOTH("-5"sv, "%jd", static_cast<intmax_t>(-5)),
    BOTH("-0000000000000000005"sv, "%020I64d", -5LL),
    BOTH("  0000000000000000005"sv, "%21.19I64d", 5LL),
    BOTH("-1"sv, "%I32d", -1),
    BOTH("4294967295"sv, "%I32u", -1),
    BOTH("18446744073709551615"sv, "%Iu", SIZE_MAX),
    BOTH("-1"sv, "%Id", SIZE_MAX),
    BOTH("42"sv, "%zu", static_cast<size_t>(42)),
    BOTH("2a"sv, "%zx", static_cast<size_t>(42)),
    BOTH("-3"sv, "%td", static_cast<ptrdiff_t>(-3)),
    BOTH("4464"sv, "%hd", 70000),
    BOTH("65535"sv, "%hu", -1),
    BOTH("2345"sv, "%hx", 0x12345),
    BOTH("-56"sv, "%hhd", 200),
    BOTH("44"sv, "%hhu", 300),
    BOTH("5"sv, "%Ld", 5),
    BOTH("5"sv, "%wd", 5),
    BOTH("1 2 3"sv, "%d %u %x", 1, 2u, 3),
    BOTH("1.500000"sv, "%f", 1.5),
    BOTH("2.35"sv, "%.2f", 2.345),
    BOTH("1.234568e+04"sv, "%e", 12345.678),
    BOTH("0.0001"sv, "%g", 0.0001),
    BOTH("1E+20"sv, "%G", 1e20),
    BOTH("     3.142|"sv, "%10.3f|", 3.14159),
    BOTH("1.2e+03   |"sv, "%-10.1e|", 1234.5),
    BOTH("+1.000000"sv, "%+f", 1.0),
    BOTH("0x1p+0"sv, "%a", 1.0),
    BOTH("1.500000"sv, "%Lf", 1.5L),
    BOTH("2.500000"sv, "%lf", 2.5),
    BOTH("inf -INF"sv, "%f %F", INFINITY, -INFINITY),
    BOTH("  2.2"sv, "%5.1f", 2.25),
    BOTH("    3.14"sv, "%*.*f", 8, 2, 3.14159),
    BOTH("3."sv, "%#.0f", 3.0),
    BOTH("-0001.50"sv, "%08.2f", -1.5),
    BOTH("1.797693e+308"sv, "%e", DBL_MAX),
    BOTH("(nil)"sv, "%p", static_cast<void*>(nullptr)),
    BOTH("0x1234"sv, "%p", reinterpret_cast<void*>(0x1234)),
    BOTH("    0x1234|"sv, "%10p|", reinterpret_cast<void*>(0x1234)),
    BOTH("ab"sv, "a%nb", &gCount),
    BOTH("100%"sv, "100%%"),
    BOTH("%5%"sv, "%5%"),
    BOTH("%-%"sv, "%-%"),
    BOTH("%y"sv, "%y"),
    BOTH("%5.2y"sv, "%5.2y"),
    BOTH("%*y7"sv, "%*y%d", 3, 7),
    BOTH("%k7"sv, "%k%d", 7),
    BOTH("%*5d"sv, "%*5d", 3),
    BOTH("%I6d"sv, "%I6d"),
    BOTH("%l!"sv, "%l!"),
    BOTH("abc%"sv, "abc%"),
    BOTH("abc%5"sv, "abc%5"),
    BOTH("abc%-0"sv, "abc%-0"),
    BOTH("abc%l"sv, "abc%l"),
    BOTH("abc%I64"sv, "abc%I64"),
    BOTH("abc%.*"sv, "abc%.*"),
    BOTH("x"sv, "x"),
    BOTH(""sv, ""),
    BOTH("\\~obj000042.tmp"sv, "\\~obj%06d.tmp", 42),
    BOTH("File999999.NoxF"sv, "\\File%06d.NoxF" + 1, 999999),
    BOTH("S0000000012 [0x0000001f] 12345678901"sv, "S%010u [0x%08x] %I64u", 12u, 31u, 12345678901ULL),
};

const NarrowCase kNarrow[] = {
    NARROW("abc"sv, "%s", "abc"),
    NARROW("(null)"sv, "%s", kNullA),
    NARROW("(n"sv, "%.2s", kNullA),
    NARROW("  (null)|"sv, "%8s|", kNullA),
    NARROW("(null)"sv, "%S", kNullW),
    NARROW("   ab|"sv, "%5s|", "ab"),
    NARROW("ab   |"sv, "%-5s|", "ab"),
    NARROW("   ab|"sv, "%05s|", "ab"),
    NARROW("|"sv, "%.0s|", "abc"),
    NARROW("ab"sv, "%.*s", 2, "abcd"),
    NARROW("abcd"sv, "%.*s", -1, "abcd"),
    NARROW("ab  |"sv, "%*s|", -4, "ab"),
    NARROW("wide"sv, "%S", L"wide"),
    NARROW("wide"sv, "%ls", L"wide"),
    NARROW("wide"sv, "%ws", L"wide"),
    NARROW("h"sv, "%hs", "h"),
    NARROW("h"sv, "%hS", "h"),
    NARROW("x"sv, "%lS", L"x"),
    NARROW("\303\251t\303\251"sv, "%s", "\xc3\xa9t\xc3\xa9"),
    NARROW("   \303\251|"sv, "%4s|", "\xc3\xa9"),
    NARROW("\303\251"sv, "%.1s", "\xc3\xa9\xc3\xa9"),
    NARROW("a\357\277\275b"sv, "%s",
           "a\xff"
           "b"),
    NARROW("\357\277\275\357\277\275"sv, "%s", "\xe2\x82"),
    NARROW("\357\277\275\357\277\275"sv, "%s", "\xc0\xaf"),
    NARROW("\357\277\275\357\277\275\357\277\275"sv, "%s", "\xed\xa0\x80"),
    NARROW("\360\237\230\200"sv, "%s", "\xf0\x9f\x98\x80"),
    NARROW("\357\277\275\357\277\275\357\277\275\357\277\275"sv, "%s", "\xf4\x90\x80\x80"),
    NARROW("a\357\277\275"sv, "%.2s", "a\xffz"),
    NARROW("  a\357\277\275|"sv, "%4s|", "a\xff"),
    NARROW("\303\251\360\237\230\200"sv, "%S", L"\u00e9\U0001F600"),
    NARROW("\357\277\275a"sv, "%S", kLoneSurrogate),
    NARROW("\357\277\275b"sv, "%S", kBeyondUnicode),
    NARROW("\357\277\275c"sv, "%S", kNegative),
    NARROW("\360\237\230\200"sv, "%.1S", L"\U0001F600x"),
    NARROW("  \303\251|"sv, "%3S|", L"\u00e9"),
    NARROW("\303\251  |"sv, "%-3S|", L"\u00e9"),
    NARROW("x"sv, "%c", 'x'),
    NARROW("a\000b"sv, "a%cb", 0),
    NARROW("\357\277\275"sv, "%c", 0xe9),
    NARROW("\357\277\275"sv, "%c", static_cast<char>(-23)),
    NARROW("  x|"sv, "%3c|", 'x'),
    NARROW("x  |"sv, "%-3c|", 'x'),
    NARROW("  x|"sv, "%*c|", 3, 'x'),
    NARROW("x"sv, "%.0c", 'x'),
    NARROW("\303\251"sv, "%C", 0xe9),
    NARROW("\360\237\230\200"sv, "%lc", 0x1F600),
    NARROW("\357\277\275"sv, "%C", 0xD800),
    NARROW("y"sv, "%hc", 'y'),
    NARROW("\303\251-1"sv, "\xc3\xa9-%d", 1),
    NARROW("\377-1"sv, "\xff-%d", 1),
    NARROW("a \303\251 1"sv, "%s %S %ld", "a", L"\u00e9", 1),
    NARROW(""sv, static_cast<const char*>(nullptr)),
    NARROW("C:\\Dest\\S0000000001\\Volume 1.noxv: 12 of 40 (30%)"sv, "%s\\%s: %u of %u (%d%%)", "C:\\Dest\\S0000000001",
           "Volume 1.noxv", 12u, 40u, 30),
};

const WideCase kWide[] = {
    WIDE(L"abc"sv, L"%s", L"abc"),
    WIDE(L"(null)"sv, L"%s", kNullW),
    WIDE(L"(null)"sv, L"%S", kNullA),
    WIDE(L"(nul"sv, L"%.4s", kNullW),
    WIDE(L"narrow"sv, L"%S", "narrow"),
    WIDE(L"h"sv, L"%hs", "h"),
    WIDE(L"w"sv, L"%ls", L"w"),
    WIDE(L"w"sv, L"%ws", L"w"),
    WIDE(L"w"sv, L"%lS", L"w"),
    WIDE(L"\xE9"sv, L"%S", "\xc3\xa9"),
    WIDE(L"a\xFFFD"
         L"b"sv,
         L"%S",
         "a\xff"
         "b"),
    WIDE(L"   ab|"sv, L"%5s|", L"ab"),
    WIDE(L"ab   |"sv, L"%-5s|", L"ab"),
    WIDE(L"   ab|"sv, L"%05s|", L"ab"),
    WIDE(L"ab"sv, L"%.2s", L"abcdef"),
    WIDE(L"abc"sv, L"%.*s", 3, L"abcdef"),
    WIDE(L"  \xE9|"sv, L"%3S|", "\xc3\xa9"),
    WIDE(L"\xD800"
         L"a"sv,
         L"%s", kLoneSurrogate),
    WIDE(L"\x110000"
         L"b"sv,
         L"%s", kBeyondUnicode),
    WIDE(L"\xFFFFFFFF"
         L"c"sv,
         L"%s", kNegative),
    WIDE(L"\xE9"sv, L"%c", L'\u00e9'),
    WIDE(L"\x1F600"sv, L"%c", 0x1F600),
    WIDE(L"x"sv, L"%C", 'x'),
    WIDE(L"\xFFFD"sv, L"%C", 0xe9),
    WIDE(L"a"sv, L"%hc", 'a'),
    WIDE(L"a\x0"
         L"b"sv,
         L"a%cb", 0),
    WIDE(L"  x|"sv, L"%3c|", L'x'),
    WIDE(L"\xE9-1"sv, L"\u00e9-%d", 1),
    WIDE(L""sv, static_cast<const wchar_t*>(nullptr)),
    WIDE(L"\\~obj000042.tmp"sv, L"\\~obj%06d.tmp", 42),
};

#undef BOTH
#undef NARROW
#undef WIDE

std::string CutA(size_t maxChars, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string r = FormatVA(fmt, ap, maxChars);
    va_end(ap);
    return r;
}

std::wstring CutW(size_t maxChars, const wchar_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::wstring r = FormatV(fmt, ap, maxChars);
    va_end(ap);
    return r;
}

}  // namespace

TEST(Format, NumbersAndConversionsNarrowAndWide) {
    for (const auto& c : kNumbers) {
        const std::string narrow = c.narrow();
        const std::wstring wide = c.wide();
        EXPECT_EQ(c.want, narrow) << "line " << c.line << " narrow gave " << Literal(narrow);
        EXPECT_EQ(Widen(c.want), wide) << "line " << c.line << " wide gave " << Literal(wide);
    }
}

TEST(Format, StringsAndCharactersIntoNarrowText) {
    for (const auto& c : kNarrow) {
        const std::string got = c.make();
        EXPECT_EQ(c.want, got) << "line " << c.line << " gave " << Literal(got);
    }
}

TEST(Format, StringsAndCharactersIntoWideText) {
    for (const auto& c : kWide) {
        const std::wstring got = c.make();
        EXPECT_EQ(c.want, got) << "line " << c.line << " gave " << Literal(got);
    }
}

TEST(Format, WideFieldsAndLongTexts) {
    // A number's field is cut at 511 characters; a string's is not.
    EXPECT_EQ(std::string(511, ' '), FormatA("%600d", 1));
    EXPECT_EQ("1" + std::string(510, ' '), FormatA("%-600d", 1));
    EXPECT_EQ(std::string(511, '0'), FormatA("%.600d", 1));
    EXPECT_EQ(std::wstring(511, L' '), Format(L"%*d", 1000, 1));
    EXPECT_EQ(std::string(511, ' '), FormatA("%600.2f", 1.0));
    EXPECT_EQ(std::string(599, ' ') + "x", FormatA("%600s", "x"));
    EXPECT_EQ(std::wstring(599, L' ') + L"x", Format(L"%600s", L"x"));
    EXPECT_EQ(std::string(599, ' ') + "x", FormatA("%600c", 'x'));
    const std::string longA(5000, 'a');
    const std::wstring longW(5000, L'w');
    EXPECT_EQ("<" + longA + "|" + longA + ">", FormatA("<%s|%S>", longA.c_str(), std::wstring(5000, L'a').c_str()));
    EXPECT_EQ(L"<" + longW + L"|" + longW + L">7", Format(L"<%s|%s>%d", longW.c_str(), longW.c_str(), 7));
    std::string fmt;
    std::string want;
    for (int i = 0; i < 300; ++i) {
        fmt += "%d,";
        want += std::to_string(i * 7) + ",";
    }
    EXPECT_EQ(
        want,
        FormatA(fmt.c_str(), 0, 7, 14, 21, 28, 35, 42, 49, 56, 63, 70, 77, 84, 91, 98, 105, 112, 119, 126, 133, 140,
                147, 154, 161, 168, 175, 182, 189, 196, 203, 210, 217, 224, 231, 238, 245, 252, 259, 266, 273, 280, 287,
                294, 301, 308, 315, 322, 329, 336, 343, 350, 357, 364, 371, 378, 385, 392, 399, 406, 413, 420, 427, 434,
                441, 448, 455, 462, 469, 476, 483, 490, 497, 504, 511, 518, 525, 532, 539, 546, 553, 560, 567, 574, 581,
                588, 595, 602, 609, 616, 623, 630, 637, 644, 651, 658, 665, 672, 679, 686, 693, 700, 707, 714, 721, 728,
                735, 742, 749, 756, 763, 770, 777, 784, 791, 798, 805, 812, 819, 826, 833, 840, 847, 854, 861, 868, 875,
                882, 889, 896, 903, 910, 917, 924, 931, 938, 945, 952, 959, 966, 973, 980, 987, 994, 1001, 1008, 1015,
                1022, 1029, 1036, 1043, 1050, 1057, 1064, 1071, 1078, 1085, 1092, 1099, 1106, 1113, 1120, 1127, 1134,
                1141, 1148, 1155, 1162, 1169, 1176, 1183, 1190, 1197, 1204, 1211, 1218, 1225, 1232, 1239, 1246, 1253,
                1260, 1267, 1274, 1281, 1288, 1295, 1302, 1309, 1316, 1323, 1330, 1337, 1344, 1351, 1358, 1365, 1372,
                1379, 1386, 1393, 1400, 1407, 1414, 1421, 1428, 1435, 1442, 1449, 1456, 1463, 1470, 1477, 1484, 1491,
                1498, 1505, 1512, 1519, 1526, 1533, 1540, 1547, 1554, 1561, 1568, 1575, 1582, 1589, 1596, 1603, 1610,
                1617, 1624, 1631, 1638, 1645, 1652, 1659, 1666, 1673, 1680, 1687, 1694, 1701, 1708, 1715, 1722, 1729,
                1736, 1743, 1750, 1757, 1764, 1771, 1778, 1785, 1792, 1799, 1806, 1813, 1820, 1827, 1834, 1841, 1848,
                1855, 1862, 1869, 1876, 1883, 1890, 1897, 1904, 1911, 1918, 1925, 1932, 1939, 1946, 1953, 1960, 1967,
                1974, 1981, 1988, 1995, 2002, 2009, 2016, 2023, 2030, 2037, 2044, 2051, 2058, 2065, 2072, 2079, 2086,
                2093));
}

TEST(Format, CutAtMaxChars) {
    EXPECT_EQ("abc"s, CutA(3, "%s", "abcdef"));
    EXPECT_EQ("ab12"s, CutA(4, "ab%dcd", 12345));
    EXPECT_EQ(""s, CutA(0, "abc%d", 1));
    EXPECT_EQ("abc"s, CutA(3, "abc"));
    EXPECT_EQ("abc"s, CutA(3, "abcd%d", 1));
    EXPECT_EQ("\xc3\xa9\xc3"s, CutA(3, "%s", "\xc3\xa9\xc3\xa9"));
    EXPECT_EQ("  "s, CutA(2, "%5d", 1));
    EXPECT_EQ("%"s, CutA(1, "%%%%"));
    EXPECT_EQ(L"abc"s, CutW(3, L"%s", L"abcdef"));
    EXPECT_EQ(L"ab12"s, CutW(4, L"ab%dcd", 12345));
    EXPECT_EQ(L""s, CutW(0, L"%d", 1));
    EXPECT_EQ(L"x\xE9"s, CutW(2, L"x%S", "\xc3\xa9z"));
    const std::wstring q700(700, L'q'), q400(400, L'q');
    EXPECT_EQ(std::wstring(1000, L'q'), CutW(1000, L"%s%s", q700.c_str(), q400.c_str()));
    EXPECT_EQ(std::string(700, 'q') + "qqqq", CutA(704, "%s%s", std::string(700, 'q').c_str(), "qqqqqqqqqq"));
}

TEST(Format, IntegersMatchTheCLibraryForRandomFields) {
    // Every integer field without a cut at 511 characters is what the C library writes
    // for it (the length prefixes of 32-bit Windows integers read an int).
    std::mt19937_64 rng(20261229);
    const char flags[] = "-+ #0";
    const char convs[] = "diuxXo";
    for (int round = 0; round < 20000; ++round) {
        std::string spec = "%";
        const int flagCount = static_cast<int>(rng() % 4);
        for (int k = 0; k < flagCount; ++k) spec += flags[rng() % 5];
        if (rng() % 2) spec += std::to_string(rng() % 30 + 1);
        if (rng() % 3 == 0) spec += "." + std::to_string(rng() % 25);
        const char conv = convs[rng() % 6];
        const int kind = static_cast<int>(rng() % 3);
        const uint64_t bits = rng() >> (rng() % 64);
        const bool negate = rng() % 2;
        char want[600];
        std::string got;
        std::wstring gotW;
        if (kind == 0) {
            const int v = negate ? -static_cast<int>(bits & 0x7fffffff) : static_cast<int>(bits & 0x7fffffff);
            std::snprintf(want, sizeof want, (spec + conv).c_str(), v);
            got = FormatA((spec + conv).c_str(), v);
            gotW = Format(Widen(spec + conv).c_str(), v);
        } else if (kind == 1) {
            const long long v = negate ? -static_cast<long long>(bits >> 1) : static_cast<long long>(bits);
            std::snprintf(want, sizeof want, (spec + "ll" + conv).c_str(), v);
            got = FormatA((spec + "I64" + conv).c_str(), v);
            gotW = Format(Widen(spec + "ll" + conv).c_str(), v);
        } else {
            const size_t v = static_cast<size_t>(bits);
            std::snprintf(want, sizeof want, (spec + "z" + conv).c_str(), v);
            got = FormatA((spec + "I" + conv).c_str(), v);
            gotW = Format(Widen(spec + "z" + conv).c_str(), v);
        }
        ASSERT_EQ(std::string(want), got) << spec << conv << " kind " << kind;
        ASSERT_EQ(Widen(want), gotW) << spec << conv << " kind " << kind;
    }
}
