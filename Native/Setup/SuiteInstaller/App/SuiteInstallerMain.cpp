// The installer program: its one application object, started and ended.
#include <string>
#include <vector>

#include "App/PatchInstApp.h"
#include "App/StartUp.h"
#include "Text.h"

namespace {
CPatchInstApp theApp;
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(plat::FromUtf8(argv[i]));
    theApp.InitInstance(args);
    return ProcessExitStatus(theApp.ExitInstance());
}
