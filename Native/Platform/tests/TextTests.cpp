/*
 * Pins down the text and error helpers with fixed inputs and expected results: UTF-16 and UTF-8
 * conversion, bounded fields, comparison without case, Windows-style formatting, errno mapping and
 * decimal parsing. Wide strings here hold one code point per element, so UTF-16 is a separate form
 * reached through the conversion functions. The last error is state kept per thread, and several
 * tests set it first to see whether a call changes it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "DecimalText.h"
#include "ErrorResults.h"
#include "Errors.h"
#include "Text.h"

using namespace plat;

TEST(Text, Utf16RoundTripIncludingSurrogatePairs) {
    const std::wstring s = L"abc \u00e9\u4e2d \U0001F600 end";
    const std::u16string u = ToU16(s);
    EXPECT_EQ(u.size(), s.size() + 1);  // the emoji needs two units
    EXPECT_EQ(s, FromU16(u));
    EXPECT_EQ(s, FromUtf16LeBytes(ToUtf16LeBytes(s).data(), ToUtf16LeBytes(s).size()));
    // The low byte comes first: A gives 41 00 and U+4E2D gives 2D 4E. The expected string carries
    // an explicit length of 4 because it contains a zero byte.
    const std::string le = ToUtf16LeBytes(L"A\u4e2d");
    EXPECT_EQ(std::string("A\0\x2d\x4e", 4), le);
    // A lone surrogate unit cannot be represented: it becomes U+FFFD.
    EXPECT_EQ(std::wstring(L"\uFFFDx"), FromU16(std::u16string{0xD800, u'x'}));
}

TEST(Text, Utf8RoundTripAndStrictDecoding) {
    const std::wstring s = L"Gr\u00fc\u00dfe \u65e5\u672c \U0001F680";
    EXPECT_EQ(s, FromUtf8(ToUtf8(s)));
    std::wstring out;
    EXPECT_TRUE(FromUtf8Strict(ToUtf8(s), &out));
    // Ill-formed UTF-8 of different kinds: overlong forms, an encoded surrogate, a value above
    // U+10FFFF and a sequence cut off at the end of the text.
    for (const char* bad : {"\xC0\xAF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\xE2\x82"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(FromUtf8Strict(bad, &out));
    }
}

TEST(Text, FixedFieldsAreBoundedAndTerminated) {
    char16_t field[5];
    // Five units hold four characters and the terminator, so this is the longest text that fits.
    EXPECT_TRUE(ToU16Field(L"abcd", field, 5));
    EXPECT_EQ(std::wstring(L"abcd"), FromU16Field(field, 5));
    // A text that is too long is refused, not shortened: the field then reads back as empty, not
    // as "abcd".
    EXPECT_FALSE(ToU16Field(L"abcde", field, 5));
    EXPECT_EQ(std::wstring(), FromU16Field(field, 5));
    // Without a terminator the read stops at the given count and goes no further than the array.
    const char16_t unterminated[3] = {u'x', u'y', u'z'};
    EXPECT_EQ(std::wstring(L"xyz"), FromU16Field(unterminated, 3));
}

TEST(Text, CaseInsensitiveComparison) {
    EXPECT_TRUE(EqualsNoCase(L"C:\\Logs\\App.LOG", L"c:\\logs\\app.log"));
    EXPECT_TRUE(EqualsNoCase(L"\u00c4RGER", L"\u00e4rger"));
    EXPECT_FALSE(EqualsNoCase(L"abc", L"abcd"));
    // Case is folded before ordering: by raw code, a (97) would sort after B (66).
    EXPECT_LT(CompareNoCase(L"a", L"B"), 0);
    EXPECT_EQ(std::wstring(L"C:/LOGS/APP.LOG"), ToUpper(L"C:/Logs/App.Log"));
}

TEST(Text, PathsComparedWithoutCaseOrTrailingSeparators) {
    EXPECT_TRUE(SamePathNoCase(L"\\Dest\\S0000000001", L"\\dest\\s0000000001\\"));
    EXPECT_TRUE(SamePathNoCase(L"Dest/S1//", L"DEST/s1"));
    // A lone separator is itself trailing, so stripping it leaves the empty path.
    EXPECT_TRUE(SamePathNoCase(L"\\", L""));
    EXPECT_FALSE(SamePathNoCase(L"\\Dest\\S1", L"\\Dest\\S10"));
    // Separators inside the path are compared as they stand: a slash does not match a backslash.
    EXPECT_FALSE(SamePathNoCase(L"\\Dest\\S1", L"\\Dest/S1"));
}

TEST(Text, WindowsFormatConventions) {
    struct Case {
        std::wstring got, want;
    };
    const long long big = 1234567890123LL;
    // Lengths follow Windows, not the host: in a wide format %s takes wide text and %S narrow
    // text, and %ld reads 32 bits, which is why unsigned int arguments fit it. In the
    // floating-point case 2.25 lies exactly halfway and rounds to the even digit, 2.2, padded to
    // width 5 after the literal space.
    const Case cases[] = {
        {Format(L"%s: %d", L"CQorGlintDev::TryToAccess", 5), L"CQorGlintDev::TryToAccess: 5"},
        {Format(L"%S|%hs|%ls", "narrow", "h", L"wide"), L"narrow|h|wide"},
        {Format(L"%I64d %I64u", big, 18446744073709551615ULL), L"1234567890123 18446744073709551615"},
        {Format(L"[%04ld   %04ld   0X%08x]", 1234u, 88u, 5u), L"[1234   0088   0X00000005]"},
        {Format(L"%02d|%-4s|%4s|%.2s", 7, L"ab", L"ab", L"abcdef"), L"07|ab  |  ab|ab"},
        {Format(L"%c%C", L'\u00e9', 'x'), L"\u00e9x"},
        {Format(L"%s", static_cast<const wchar_t*>(nullptr)), L"(null)"},
        {Format(L"100%% %5.1f", 2.25), L"100%   2.2"},
        {Format(L"%Iu", static_cast<size_t>(42)), L"42"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, c.got);
    // In a narrow format the roles swap: %s takes narrow text, while %S takes wide text and writes
    // it as UTF-8, so U+00E9 becomes two bytes.
    EXPECT_EQ(std::string("a \xc3\xa9 1"), FormatA("%s %S %ld", "a", L"\u00e9", 1));
    EXPECT_EQ(std::string("x"), FormatA("%c", 'x'));
}

TEST(Text, FormatIsCutAtTheLimit) {
    va_list none{};
    (void)none;
    std::wstring longText(3000, L'x');
    // FormatV takes a va_list, which only a variadic function can produce, hence this wrapper.
    auto cut = [](const wchar_t* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        std::wstring r = FormatV(fmt, ap, 1023);
        va_end(ap);
        return r;
    };
    // The limit counts characters of the result: 3000 go in and the first 1023 remain.
    EXPECT_EQ(1023u, cut(L"%s", longText.c_str()).size());
}

TEST(Errors, CodesAndTexts) {
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Win32FromErrno(ENOENT));
    EXPECT_EQ(ERROR_DISK_FULL, Win32FromErrno(ENOSPC));
    EXPECT_EQ(ERROR_ACCESS_DENIED, Win32FromErrno(EACCES));
    EXPECT_EQ(ERROR_ALREADY_EXISTS, Win32FromErrno(EEXIST));
    EXPECT_EQ(L"There is not enough space on the disk.", GetErrorText(ERROR_DISK_FULL));
    EXPECT_EQ(L"Element not found.", GetErrorText(ERROR_NOT_FOUND));
    // A code without a known text gives an empty string, not a placeholder message.
    EXPECT_TRUE(GetErrorText(0xDEADBEEF).empty());
    SetLastError(87);
    // A new thread starts with 0 and does not see the 87 set here; the check after the join shows
    // the reverse direction.
    std::thread([] { EXPECT_EQ(0u, GetLastError()); }).join();
    EXPECT_EQ(87u, GetLastError());
}

TEST(Errors, BoolResults) {
    // A value different from the ones expected below, so that a call which stores nothing would be
    // noticed.
    SetLastError(5);
    EXPECT_EQ(FALSE, plat::FailWith(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(TRUE, plat::TrueUnless(ERROR_SUCCESS));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());  // left as it was
    EXPECT_EQ(FALSE, plat::TrueUnless(ERROR_ACCESS_DENIED));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

TEST(Text, ParseDecimal) {
    struct Case {
        std::string_view text;
        // Counts characters, leading zeros included: "04294967295" has 11 and is refused at 10,
        // although its value would fit in 32 bits.
        size_t maxDigits;
        bool ok;
        uint64_t value;
    };
    const Case cases[] = {
        {"0", 10, true, 0},
        {"42", 10, true, 42},
        {"0007", 10, true, 7},
        {"4294967295", 10, true, 4294967295u},
        {"4294967296", 10, true, 4294967296ull},  // not 32 bits
        {"12345678901", 10, false, 0},            // more digits than asked
        {"04294967295", 10, false, 0},
        {"9999999999999999999", 19, true, 9999999999999999999ull},
        {"18446744073709551615", 20, false, 0},  // beyond 19 digits whatever is asked
        {"", 10, false, 0},
        {"-1", 10, false, 0},
        {"+1", 10, false, 0},
        {" 1", 10, false, 0},
        {"1 ", 10, false, 0},
        {"1a", 10, false, 0},
        {"0x10", 10, false, 0},
    };
    for (const Case& c : cases) {
        // A marker no case expects, so a refused parse that still writes its output is caught.
        uint64_t value = 77;
        EXPECT_EQ(c.ok, plat::ParseDecimal(c.text, c.maxDigits, &value)) << c.text;
        EXPECT_EQ(c.ok ? c.value : 77u, value) << c.text;  // untouched when refused
        // ParseDecimalU32 takes no digit limit, and its results match the 10-digit cases only.
        if (c.maxDigits != 10) continue;
        // The 32-bit form: the same texts, and a value that fits.
        const bool fits = c.ok && c.value <= 0xFFFFFFFFu;
        // For "4294967296" the 64-bit form succeeds but this one must refuse and leave the 9 in
        // place.
        uint32_t narrow = 9;
        EXPECT_EQ(fits, plat::ParseDecimalU32(c.text, &narrow)) << c.text;
        EXPECT_EQ(fits ? c.value : 9u, narrow) << c.text;
    }
}
