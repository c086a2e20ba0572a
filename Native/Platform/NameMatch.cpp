#include "NameMatch.h"

#include "Text.h"

#pragma GCC visibility pop

bool HasWildcards(const std::wstring& text) { return text.find_first_of(L"*?") != std::wstring::npos; }

bool MatchesSearchPattern(const std::wstring& name, const std::wstring& pattern) {
    // Greedy matching with one back-track point (the last '*'): linear in
    // practice, never exponential.
    size_t n = 0, p = 0, starP = std::wstring::npos, starN = 0;
    // A '*' of the pattern is a wildcard even where the name holds a '*'.
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == L'*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == L'?' || plat::UpperChar(pattern[p]) == plat::UpperChar(name[n]))) {
            ++n;
            ++p;
        } else if (starP != std::wstring::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
}
