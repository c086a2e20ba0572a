// Names matched the way a folder search matches its pattern: '*' stands for
// any run of characters (none too), '?' for one character, letters compare
// without case, the whole name against the whole pattern.
#pragma once

#include <string>

bool MatchesSearchPattern(const std::wstring& name, const std::wstring& pattern);
// True when the text holds '*' or '?'.
bool HasWildcards(const std::wstring& text);
