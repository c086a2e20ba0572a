// UpdateInstaller: installs one downloaded patch per run, silently, and exits
// with 0 or -1 (255). It takes no arguments: a person asking for the usage
// gets it on standard error and nothing is installed; any other word is
// named there as ignored and the run goes on as without it.
#include <string>
#include <vector>

#include "CommandLine.h"
#include "UpdateCommander.h"

int main(int argc, char** argv) {
    const std::vector<std::wstring> args = plat::ArgumentWords(argc, argv);
    if (plat::PrintUsageIfAsked(args, updt::kCommanderUsage)) return 0;
    for (const std::wstring& a : args)
        plat::PrintUsage(L"UpdateInstaller: argument " + a + L" ignored (usage: UpdateInstaller)");
    return updt::RunUpdateCommander();
}
