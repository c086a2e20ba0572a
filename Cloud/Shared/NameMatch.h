// Names matched the way a folder search matches its pattern: '*' stands for
// any run of characters, '?' for one character, letters compare without case.
#pragma once

#include <string>

bool MatchesSearchPattern(const std::wstring& name, const std::wstring& pattern);
// True when the text holds '*' or '?'.
bool HasWildcards(const std::wstring& text);
