/*
 * Checks FormatMessageText, which fills numbered inserts such as %1 or %2!d! from a va_list. Bad
 * templates must return an error and leave the output string alone.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "Errors.h"
#include "MessageFormat.h"

namespace {

// The arguments must have the types the template names, as nothing here checks them.
DWORD Fmt(std::wstring* out, const wchar_t* templ, ...) {
    va_list ap;
    va_start(ap, templ);
    const DWORD rc = plat::FormatMessageText(templ, &ap, out);
    va_end(ap);
    return rc;
}

TEST(MessageFormat, InsertsTakeTheirArgumentsByNumberAndType) {
    std::wstring out;
    ASSERT_EQ(0u, Fmt(&out, L"File %1 is corrupted.", L"C:\\a.xml"));
    EXPECT_EQ(L"File C:\\a.xml is corrupted.", out);
    // The arguments are read in the order of their numbers, whatever the text's order.
    ASSERT_EQ(0u, Fmt(&out, L"%2!d! of %1 (%3!08X!)", L"name", 42, 0xBEEFu));
    EXPECT_EQ(L"42 of name (0000BEEF)", out);
    // 2 to the 40th does not fit in 32 bits, so a narrower read would show.
    ASSERT_EQ(0u, Fmt(&out, L"%1!I64u! and %2!hs!", static_cast<long long>(1ull << 40), "narrow"));
    EXPECT_EQ(L"1099511627776 and narrow", out);
    // An insert used twice, and one number left out (read as a pointer).
    ASSERT_EQ(0u, Fmt(&out, L"%1 %3 %1", L"a", static_cast<void*>(nullptr), L"c"));
    EXPECT_EQ(L"a c a", out);
    // %n becomes a carriage return and line feed, and %0 ends the text, dropping " never".
    ASSERT_EQ(0u, Fmt(&out, L"100%% done%ntab%tend%0 never"));
    EXPECT_EQ(L"100% done\r\ntab\tend", out);
}

TEST(MessageFormat, BadTemplatesAreRefusedAndInsertsCanBeKept) {
    std::wstring out = L"kept";
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), Fmt(&out, L"%1!q!", 1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), Fmt(&out, L"%100", 1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), Fmt(&out, L"end %"));
    // One argument cannot be read as two types.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), Fmt(&out, L"%1!d! %1!s!", 1));
    EXPECT_EQ(L"kept", out);
    // Without arguments the inserts stay as written.
    ASSERT_EQ(0u, plat::FormatMessageText(L"a %1 b %2!d!", nullptr, &out));
    EXPECT_EQ(L"a %1 b %2!d!", out);
}

}  // namespace
