// Splitting a command line (CommandLineToArgvW) into its words by the rules the system's programs
// read their command lines with: words end at blanks and tabs outside double
// quotes; 2n backslashes before a quote give n backslashes and the quote
// opens or closes; 2n+1 give n backslashes and a literal quote; other
// backslashes stand for themselves; "" inside quotes gives a literal quote.
#pragma once

#include <string>
#include <vector>

namespace plat {

std::vector<std::wstring> SplitCommandLine(const std::wstring& line);

}  // namespace plat
