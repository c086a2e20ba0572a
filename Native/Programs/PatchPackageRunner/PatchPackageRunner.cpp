// PatchPackageRunner: the self-extracting code of a downloaded patch package
// (PackageRunner.h).
#include <string>
#include <vector>

#include "PackageRunner.h"
#include "Text.h"

int main(int argc, char** argv) {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(plat::FromUtf8(argv[i]));
    return runner::RunPackage(args);
}
