// The installer program: its one application object, started and ended. A
// person asking for the usage ("--help", "/?") gets it and nothing else: no
// log, no wizard, no result in the registry. An argument that is not a
// switch gets the usage on standard error; the run then ends as its start-up
// says (0xE101010C once the log is started).
#include <string>
#include <vector>

#include "App/PatchInstApp.h"
#include "App/StartUp.h"
#include "CommandLine.h"

namespace {
CPatchInstApp theApp;
}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::wstring> args = plat::ArgumentWords(argc, argv);
    if (plat::PrintUsageIfAsked(args, kInstallerUsage)) return 0;
    CSwitches probe;
    for (const std::wstring& a : args)
        if (!ApplySwitch(a, &probe)) {
            plat::PrintUsage(std::wstring(L"SuiteInstaller: ") + a + L" is not a switch\n" + kInstallerUsage);
            break;
        }
    theApp.InitInstance(args);
    return ProcessExitStatus(theApp.ExitInstance());
}
