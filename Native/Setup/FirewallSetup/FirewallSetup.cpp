// FirewallSetup: the program's entry. All work happens in the application's
// start-up; the exit code is the low byte of the return code (255 when that
// byte is 0 and the code is not), the full code is in the log.
#include "FirewallSetupApp.h"
#include "Text.h"
#include "ToolLog.h"
#include "UsageBox.h"

namespace {

// The command line as the log shows it: the words, quoted where they hold a
// blank or are empty.
std::wstring CommandLineOf(int argc, char** argv) {
    std::wstring line;
    for (int i = 0; i < argc; ++i) {
        std::wstring word = plat::FromUtf8(argv[i]);
        if (i) line += L' ';
        if (word.empty() || word.find_first_of(L" \t") != std::wstring::npos)
            line += L"\"" + word + L"\"";
        else
            line += word;
    }
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    SetToolLogPrefix(L"FirewallSetup");
    CFirewallSetupApp app;
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(plat::FromUtf8(argv[i]));
    app.InitInstance(args, CommandLineOf(argc, argv), ShowUsageBox);
    const DWORD code = app.ExitInstance();
    const int low = static_cast<int>(code & 0xFF);
    return low == 0 && code != 0 ? 255 : low;
}
