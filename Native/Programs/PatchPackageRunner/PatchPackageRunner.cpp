// PatchPackageRunner: the self-extracting code of a downloaded patch package
// (PackageRunner.h). A person asking for the usage gets it on standard error.
#include <string>
#include <vector>

#include "CommandLine.h"
#include "PackageRunner.h"
#include "Text.h"

int main(int argc, char** argv) {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(plat::FromUtf8(argv[i]));
    if (plat::PrintUsageIfAsked(args, runner::kUsage)) return 0;
    return runner::RunPackage(args);
}
