// SetupShell: the program's entry. The start-up reads the lists, the wizard
// or the silent run follows, then the program ends; its exit code carries no
// result (the log holds it). Switches it does not know are ignored; a person
// asking for the usage gets it on standard error and no window, and a
// command line that leaves neither adding nor removing (F without REMOVE)
// gets it there too.
#include <unistd.h>

#include <string>
#include <vector>

#include "CommandLine.h"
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

constexpr const wchar_t* kUsage =
    L"usage: SetupShell [/Q] [/M] [/REMOVE [/F]] [/LANGUAGEID=id] [/PRODUCTNAME=name]\n"
    L"  no switch: add the firewall exceptions SetupShell.inf lists (wizard; /Q silently)\n"
    L"  /REMOVE: take out those SetupShellRemove.inf records (/F: also those whose files still exist)\n"
    L"  /M: the wizard's finish button reads Next and its links get their targets";

}  // namespace

int main(int argc, char** argv) {
    SetToolLogPrefix(L"Zw_SetupShell");
    const std::vector<std::wstring> args = plat::ArgumentWords(argc, argv);
    if (plat::PrintUsageIfAsked(args, kUsage)) return 0;
    const std::wstring folder = ProgramFolder();
    SetupServiceCalls service;
    if (!service.Load(folder)) {
        WriteToolLog(kToolLogError, nullptr, L"CSetupShellApp::InitInstance(): cannot load SetupService from %s.",
                     folder.c_str());
        return 0;
    }
    CSetupShellApp app(service);
    const CSetupShellApp::Next next = app.InitInstance(args, folder);
    if (!app.m_install && !app.m_remove)
        plat::PrintUsage(L"SetupShell: /F alone neither adds nor removes exceptions\n" + std::wstring(kUsage));
    ContinueSetupShell(app, next);
    return 0;
}
