// PatchPackageRunner: the self-extracting code of a downloaded patch package
// (PackageRunner.h). A person asking for the usage gets it on standard error.
#include <string>
#include <vector>

#include "CommandLine.h"
#include "PackageRunner.h"

int main(int argc, char** argv) {
    const std::vector<std::wstring> args = plat::ArgumentWords(argc, argv);
    if (plat::PrintUsageIfAsked(args, runner::kUsage)) return 0;
    return runner::RunPackage(args);
}
