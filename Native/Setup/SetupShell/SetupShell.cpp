// SetupShell: the program's entry. The start-up reads the lists, the wizard
// or the silent run follows, then the program ends; its exit code carries no
// result (the log holds it).
#include <unistd.h>

#include <string>
#include <vector>

#include "SetupShellWizard.h"
#include "Text.h"
#include "ToolLog.h"

namespace {

// The folder of the running program, with its trailing separator.
std::wstring ProgramFolder() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return L"./";
    std::string text(path, static_cast<size_t>(n));
    return plat::FromUtf8(text.substr(0, text.rfind('/') + 1));
}

}  // namespace

int main(int argc, char** argv) {
    SetToolLogPrefix(L"Zw_SetupShell");
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(plat::FromUtf8(argv[i]));
    const std::wstring folder = ProgramFolder();
    SetupServiceCalls service;
    if (!service.Load(folder)) {
        WriteToolLog(kToolLogError, nullptr, L"CSetupShellApp::InitInstance(): cannot load SetupService from %s.",
                     folder.c_str());
        return 0;
    }
    CSetupShellApp app(service);
    ContinueSetupShell(app, app.InitInstance(args, folder));
    return 0;
}
