/*
 * Turns a command line into words in one forward pass, and serves a program's own arguments and
 * usage text. PrintUsageIfAsked tests words, such as those ArgumentWords returns, with IsHelpWord
 * and at the first match hands the text to PrintUsage, which writes it as UTF-8.
 */
#include "CommandLine.h"

#include <cstdio>

#include "Text.h"

#pragma GCC visibility pop

namespace plat {

std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
    std::vector<std::wstring> words;
    size_t i = 0;
    const size_t n = line.size();
    for (;;) {
        while (i < n && (line[i] == L' ' || line[i] == L'\t')) ++i;
        if (i >= n) break;
        std::wstring word;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
            if (line[i] == L'\\') {
                size_t slashes = 0;
                while (i < n && line[i] == L'\\') ++slashes, ++i;
                // Three backslashes and a quote give one backslash and a literal quote; with two,
                // one backslash is added and the quote stays unread, so the next turn of the loop
                // toggles quoted.
                if (i < n && line[i] == L'"') {
                    word.append(slashes / 2, L'\\');
                    if (slashes % 2) {
                        word += L'"';
                        ++i;
                    }
                } else {
                    word.append(slashes, L'\\');
                }
            } else if (line[i] == L'"') {
                // Inside quotes the pair is consumed whole and quoted stays set, so "a""b" yields
                // a"b as one word.
                if (quoted && i + 1 < n && line[i + 1] == L'"') {
                    word += L'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                word += line[i++];
            }
        }
        // An empty pair of quotes still gives an empty word, and an unclosed quote runs to the end
        // of the line.
        words.push_back(std::move(word));
    }
    return words;
}

std::vector<std::wstring> ArgumentWords(int argc, char** argv) {
    std::vector<std::wstring> words;
    for (int i = 1; i < argc; ++i) words.push_back(FromUtf8(argv[i]));
    return words;
}

bool IsHelpWord(const std::wstring& word) {
    return word == L"--help" || word == L"-h" || word == L"-?" || word == L"/?";
}

void PrintUsage(const std::wstring& usage) {
    const std::string text = ToUtf8(usage) + "\n";
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    (void)std::fflush(stderr);
}

bool PrintUsageIfAsked(const std::vector<std::wstring>& words, const std::wstring& usage) {
    for (const std::wstring& word : words)
        if (IsHelpWord(word)) {
            PrintUsage(usage);
            return true;
        }
    return false;
}

}  // namespace plat
