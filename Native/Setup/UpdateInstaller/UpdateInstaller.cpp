// UpdateInstaller: installs one downloaded patch per run, silently, and exits
// with 0 or -1 (255). It takes no arguments: a person asking for the usage
// gets it on standard error and nothing is installed; any other word is
// named there as ignored and the run goes on as without it.
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Text.h"
#include "UpdateCommander.h"

namespace {

constexpr const wchar_t* kUsage =
    L"usage: UpdateInstaller\n"
    L"  installs the next downloaded patch silently (no arguments); the patch installer starts it again\n"
    L"  until every downloaded patch is installed; exit code 0, or 255 on failure";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(plat::FromUtf8(argv[i]));
    if (plat::PrintUsageIfAsked(args, kUsage)) return 0;
    for (const std::wstring& a : args)
        plat::PrintUsage(L"UpdateInstaller: argument " + a + L" ignored (usage: UpdateInstaller)");
    return updt::RunUpdateCommander();
}
