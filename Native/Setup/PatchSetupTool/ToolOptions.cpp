#include "ToolOptions.h"

#include "CommandLine.h"

namespace patchsetup {
namespace {

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'='; }

ToolOptions g_options;

}  // namespace

void ParseArguments(const std::vector<std::wstring>& words, std::vector<std::wstring>* names,
                    std::vector<std::wstring>* values) {
    names->clear();
    values->clear();
    for (const std::wstring& word : words) {
        size_t start = 0;
        while (start < word.size() && IsSeparator(word[start])) ++start;
        if (start == word.size()) {
            names->push_back(word);
            values->emplace_back();
            continue;
        }
        size_t end = start;
        while (end < word.size() && !IsSeparator(word[end])) ++end;
        names->push_back(word.substr(start, end - start));
        values->push_back(end < word.size() ? word.substr(end + 1) : std::wstring());
    }
}

int ParseCommandLine(const std::wstring& commandLine, std::vector<std::wstring>* names,
                     std::vector<std::wstring>* values) {
    ParseArguments(plat::SplitCommandLine(commandLine), names, values);
    return 0;
}

ToolOptions OptionsFromArguments(const std::vector<std::wstring>& names, const std::vector<std::wstring>& values) {
    ToolOptions options;
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
        if (names[i] == L"c") {
            options.continuous = true;
        } else if (names[i] == L"Reboot") {
            options.rebootRequested = values[i] != L"0";
        } else if (names[i] == L"LanguageID") {
            options.languageId = values[i];
        }
    }
    return options;
}

const ToolOptions& Options() { return g_options; }
void SetOptions(const ToolOptions& options) { g_options = options; }

}  // namespace patchsetup
