// A folder search's pattern against whole names, without case.
#include <gtest/gtest.h>

#include "NameMatch.h"
#include "Text.h"

namespace {

TEST(NameMatch, WholeNamesAgainstStarsAndQuestionMarks) {
    const struct {
        const wchar_t* name;
        const wchar_t* pattern;
        bool matches;
    } cases[] = {
        {L"S0000000001", L"S*", true},
        {L"s0000000001", L"S*", true},
        {L"S0000000001.idx_step1", L"S*.idx_step1", true},
        {L"S0000000001.idx_step2", L"S*.idx_step1", false},
        {L"CheckPointMark.bak", L"CheckPointMark*", true},
        {L"CheckPointMark", L"CheckPointMark*", true},  // a star stands for no characters too
        {L"JS1_2.xml", L"JS*_*.xml", true},
        {L"JS1.xml", L"JS*_*.xml", false},
        {L"abc", L"a?c", true},
        {L"ac", L"a?c", false},
        {L"abc", L"*", true},
        {L"", L"*", true},
        {L"", L"?", false},
        {L"abc", L"", false},
        {L"abcabd", L"*abd", true},  // the match starts again after a false start
        {L"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", L"*a*a*a*a*a*a*a*c", false},
        // A star in the pattern is a wildcard even where the name holds one.
        {L"*x", L"*", true},
        {L"a*b", L"a*", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.matches, MatchesSearchPattern(c.name, c.pattern))
            << plat::ToUtf8(c.name) << " ~ " << plat::ToUtf8(c.pattern);
    EXPECT_TRUE(HasWildcards(L"S*"));
    EXPECT_TRUE(HasWildcards(L"a?"));
    EXPECT_FALSE(HasWildcards(L"S0000000001"));
}

}  // namespace
