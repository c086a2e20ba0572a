// The update utility's command line: the switches c (continuous mode),
// Reboot and LanguageID, and the process-wide options they set at start-up.
#pragma once

#include <string>
#include <vector>

namespace patchsetup {

struct ToolOptions {
    std::wstring languageId = L"1033";  // accepted and kept; nothing uses it
    bool rebootRequested = false;       // ask for a restart after every successful update
    bool continuous = false;            // install the downloaded patches, download nothing
};

// Splits the words of a command line into names and values: a name is the
// word's first token between the separators "/" and "=" (separators in
// front of it skipped), its value the rest behind the separator that ended
// it. A word made only of separators is its own name. 0 (lists of equal
// length), or 1 when the text cannot be split.
int ParseCommandLine(const std::wstring& commandLine, std::vector<std::wstring>* names,
                     std::vector<std::wstring>* values);
// The same for words the system has split already.
void ParseArguments(const std::vector<std::wstring>& words, std::vector<std::wstring>* names,
                    std::vector<std::wstring>* values);
// The options of the names and values (names compared exactly, with case;
// others ignored), over the defaults.
ToolOptions OptionsFromArguments(const std::vector<std::wstring>& names, const std::vector<std::wstring>& values);

// The process's options, written once at start-up and read afterwards by the
// dialogs and the worker.
const ToolOptions& Options();
void SetOptions(const ToolOptions& options);

}  // namespace patchsetup
