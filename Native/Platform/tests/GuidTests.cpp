// The GUID's text forms: printed in each case and bracing, parsed back, and
// every text that is not exactly such a form refused.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "Guid.h"

namespace {

using plat::GuidBraces;
using plat::GuidCase;

const GUID kGuid = {0x0123ABCD, 0x45EF, 0x6789, {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89}};

TEST(GuidText, PrintsEachFormAndParsesItBack) {
    EXPECT_EQ(L"0123abcd-45ef-6789-abcd-ef0123456789", plat::GuidToText(kGuid));
    EXPECT_EQ(L"0123ABCD-45EF-6789-ABCD-EF0123456789", plat::GuidToText(kGuid, GuidCase::kUpper));
    EXPECT_EQ(L"{0123ABCD-45EF-6789-ABCD-EF0123456789}",
              plat::GuidToText(kGuid, GuidCase::kUpper, GuidBraces::kBraced));
    for (GuidCase letters : {GuidCase::kLower, GuidCase::kUpper}) {
        GUID bare{}, braced{};
        ASSERT_TRUE(plat::ParseGuid(plat::GuidToText(kGuid, letters), &bare, GuidBraces::kBare));
        ASSERT_TRUE(
            plat::ParseGuid(plat::GuidToText(kGuid, letters, GuidBraces::kBraced), &braced, GuidBraces::kBraced));
        EXPECT_EQ(kGuid, bare);
        EXPECT_EQ(kGuid, braced);
    }
    GUID mixed{};
    ASSERT_TRUE(plat::ParseGuid(L"0123aBcD-45Ef-6789-AbCd-eF0123456789", &mixed, GuidBraces::kBare));
    EXPECT_EQ(kGuid, mixed);
}

TEST(GuidText, RefusesEveryOtherText) {
    const struct {
        const wchar_t* text;
        GuidBraces braces;
    } cases[] = {
        {L"", GuidBraces::kBare},
        {L"{0123abcd-45ef-6789-abcd-ef0123456789}", GuidBraces::kBare},  // braces where none belong
        {L"0123abcd-45ef-6789-abcd-ef0123456789", GuidBraces::kBraced},  // none where they must be
        {L"0123abcd-45ef-6789-abcd-ef012345678", GuidBraces::kBare},     // a digit short
        {L"0123abcd-45ef-6789-abcd-ef01234567890", GuidBraces::kBare},   // a digit over
        {L"0123abcd045ef-6789-abcd-ef0123456789", GuidBraces::kBare},    // a dash replaced
        {L"0123abcd-45ef-6789-abcdef-0123456789", GuidBraces::kBare},    // a dash moved
        {L"0123abcg-45ef-6789-abcd-ef0123456789", GuidBraces::kBare},    // not a digit
        {L"0123abcd-45ef-6789-abcd-ef012345678 ", GuidBraces::kBare},
        {L"{0123abcd-45ef-6789-abcd-ef0123456789]", GuidBraces::kBraced},
        {L"(0123abcd-45ef-6789-abcd-ef0123456789}", GuidBraces::kBraced},
    };
    for (const auto& c : cases) {
        GUID out = kGuid;
        EXPECT_FALSE(plat::ParseGuid(c.text, &out, c.braces)) << plat::GuidToText(out) << " from " << c.text;
        EXPECT_EQ(kGuid, out) << "left untouched";
    }
}

TEST(GuidText, NewGuidsAreVersion4Variant1AndDiffer) {
    std::set<std::wstring> seen;
    for (int i = 0; i < 64; ++i) {
        const GUID g = plat::NewGuid();
        const std::wstring text = plat::GuidToText(g);
        EXPECT_EQ(L'4', text[14]) << text;
        EXPECT_NE(std::wstring::npos, std::wstring(L"89ab").find(text[19])) << text;
        seen.insert(text);
    }
    EXPECT_EQ(64u, seen.size());
}

}  // namespace
