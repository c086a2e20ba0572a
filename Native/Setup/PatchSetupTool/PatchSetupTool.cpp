// PatchSetupTool: the update utility's entry. A person asking for the usage
// gets it on standard error and no window; every other word goes to the
// utility, which ignores the names it does not know.
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Module.h"
#include "ToolStartup.h"

namespace {

constexpr const wchar_t* kUsage =
    L"usage: PatchSetupTool [/c] [/Reboot[=0]] [/LanguageID=id]\n"
    L"  /c           install the patches already downloaded, without downloading\n"
    L"  /Reboot      ask to restart Windows after a successful update (=0: only when a patch asks)\n"
    L"  /LanguageID  accepted and kept; no effect";

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::wstring> words = plat::ArgumentWords(argc, argv);
    if (plat::PrintUsageIfAsked(words, kUsage)) return 0;
    const std::wstring program = plat::GetExecutablePath();
    return patchsetup::RunPatchSetupTool(words, program.substr(0, program.find_last_of(L"/\\") + 1));
}
