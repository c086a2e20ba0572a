// FirewallSetup: adds one application to the firewall exceptions, or removes
// it, as its command line says, and reports the outcome as its exit code.
// Every step goes to the tool log (prefix "FirewallSetup").
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

constexpr DWORD kFirewallSetupBadCommandLine = 90001;
constexpr DWORD kFirewallSetupNotRunning = 96001;
constexpr DWORD kFirewallSetupAlreadyException = 96002;
constexpr DWORD kFirewallSetupCannotAccessFile = 96003;
constexpr DWORD kFirewallSetupOperationFailed = 96004;

class CFirewallSetupApp {
public:
    // Builds the usage text.
    CFirewallSetupApp();

    // The whole run: the command line (arguments without the program name;
    // commandLine is the text the log shows), the firewall check, the add or
    // remove. False: there is no message loop to run. showUsage is called
    // with the caption and the usage text for /?.
    using UsageShower = void (*)(const std::wstring& caption, const std::wstring& text);
    bool InitInstance(const std::vector<std::wstring>& args, const std::wstring& commandLine, UsageShower showUsage);
    // Logs "ReturnCode:%u" and gives the exit code.
    DWORD ExitInstance();

    DWORD ProcessCommandLine(const std::vector<std::wstring>& args, const std::wstring& commandLine);
    // The add (named after the routine the setup tools share) and the remove.
    DWORD SetupShell();
    DWORD RemoveFW();

    const std::wstring& UsageText() const { return m_usage; }
    static const wchar_t* Caption();
    // /t 1..7 (0: not given) as firewall profile bits.
    static LONG ProfileBitsOf(int profileType);

    bool m_help = false;
    bool m_add = false;
    bool m_remove = false;
    DWORD m_returnCode = 0;
    std::wstring m_usage;
    std::wstring m_appFile;
    std::wstring m_displayName;
    int m_port = 0;
    int m_profileType = 0;
};
