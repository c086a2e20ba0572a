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

// The words of a program's command line after its name (argv[1..]), from
// UTF-8.
std::vector<std::wstring> ArgumentWords(int argc, char** argv);

// True for the words a person types to ask a program for its usage:
// "--help", "-h", "-?" and "/?".
bool IsHelpWord(const std::wstring& word);

// Writes a program's usage text on standard error, with a line end after it.
void PrintUsage(const std::wstring& usage);
// When one of the words asks for the usage (IsHelpWord), writes it as
// PrintUsage does and returns true: the program then ends with 0.
bool PrintUsageIfAsked(const std::vector<std::wstring>& words, const std::wstring& usage);

}  // namespace plat
