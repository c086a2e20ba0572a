// PatchSetupTool: the update utility's entry.
#include <string>
#include <vector>

#include "Module.h"
#include "Text.h"
#include "ToolStartup.h"

int main(int argc, char** argv) {
    std::vector<std::wstring> words;
    for (int i = 1; i < argc; ++i) words.push_back(plat::FromUtf8(argv[i]));
    const std::wstring program = plat::GetExecutablePath();
    return patchsetup::RunPatchSetupTool(words, program.substr(0, program.find_last_of(L"/\\") + 1));
}
