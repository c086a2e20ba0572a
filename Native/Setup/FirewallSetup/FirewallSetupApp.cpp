#include "FirewallSetupApp.h"

#include "Files.h"
#include "Text.h"
#include "ToolLog.h"
#include "WindowsFirewall.h"

namespace {

// Not empty and every character a decimal digit (no sign, no blank).
bool DigitsOnly(const std::wstring& s) {
    if (s.empty()) return false;
    for (wchar_t c : s) {
        if (c < L'0' || c > L'9') return false;
    }
    return true;
}

unsigned long long DecimalOf(const std::wstring& s) {
    unsigned long long v = 0;
    for (wchar_t c : s) {
        v = v * 10 + static_cast<unsigned>(c - L'0');
        if (v > 0xFFFFFFFFull) return 0xFFFFFFFFull;
    }
    return v;
}

// The switches that take the next argument as their value.
struct ValueSwitch {
    wchar_t letter;
    const wchar_t* flagLine;
    const wchar_t* description;
    const wchar_t* letterText;
};
constexpr ValueSwitch kValueSwitches[] = {
    {L'f', L"ProcessCommandLine: FLAG_F(%s) is set.", L"application file", L"f"},
    {L'd', L"ProcessCommandLine: FLAG_D(%s) is set.", L"display name", L"d"},
    {L't', L"ProcessCommandLine: FLAG_T(%s) is set.", L"firewall profile type", L"t"},
    {L'p', L"ProcessCommandLine: FLAG_P(%s) is set.", L"port number", L"p"},
};

std::wstring FilePart(const std::wstring& path) {
    const size_t sep = path.find_last_of(L"\\/");
    return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

}  // namespace

CFirewallSetupApp::CFirewallSetupApp() {
    const wchar_t* lines[] = {
        L"ZQ Lumeno Firewall configuration utility.",
        L"",
        L"Usage:",
        L"",
        L"1. Add the application to Windows Firewall exceptions:",
        L"    FirewallSetup /a /f <application file> [/d <display name>] [/t <firewall profile type>]",
        L"",
        L"    Firewall profile type:",
        L"      1    DOMAIN network",
        L"      2    PRIVATE network",
        L"      3    PUBLIC network",
        L"      4    DOMAIN or PRIVATE network",
        L"      5    DOMAIN or PUBLIC network",
        L"      6    PRIVATE or PUBLIC network",
        L"      7    ALL",
        L"",
        L"    Example:",
        L"      FirewallSetup /a /f \"C:\\ZQ\\LumenoMgr.exe\"",
        L"      FirewallSetup /a /f \"C:\\ZQ\\LumenoMgr.exe\" /d \"Lumeno Manager\"",
        L"      FirewallSetup /a /f \"C:\\ZQ\\LumenoMgr.exe\" /d \"Lumeno Manager\" /t 1",
        L"",
        L"2. Remove the application from Windows Firewall exceptions:",
        L"    FirewallSetup /r /f <application file>",
        L"",
        L"    Example:",
        L"      FirewallSetup /r /f \"C:\\ZQ\\LumenoMgr.exe\"",
        L"",
    };
    for (const wchar_t* line : lines) {
        m_usage += line;
        m_usage += L"\n";
    }
}

const wchar_t* CFirewallSetupApp::Caption() { return L"ZQ Lumeno Firewall configuration utility"; }

LONG CFirewallSetupApp::ProfileBitsOf(int profileType) {
    switch (profileType) {
        case 1:
            return NET_FW_PROFILE2_DOMAIN;
        case 2:
            return NET_FW_PROFILE2_PRIVATE;
        case 3:
            return NET_FW_PROFILE2_PUBLIC;
        case 4:
            return NET_FW_PROFILE2_DOMAIN | NET_FW_PROFILE2_PRIVATE;
        case 5:
            return NET_FW_PROFILE2_DOMAIN | NET_FW_PROFILE2_PUBLIC;
        case 6:
            return NET_FW_PROFILE2_PRIVATE | NET_FW_PROFILE2_PUBLIC;
        default:
            return NET_FW_PROFILE2_ALL;
    }
}

DWORD CFirewallSetupApp::ProcessCommandLine(const std::vector<std::wstring>& args, const std::wstring& commandLine) {
    WriteToolLog(kToolLogInfo, nullptr, L"ProcessCommandLine: The commandline is: %s", commandLine.c_str());
    if (args.empty()) {
        WriteToolLog(kToolLogError, nullptr, L"ProcessCommandLine: The parameter is empty.");
        return kFirewallSetupBadCommandLine;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        if (arg.size() < 2 || (arg[0] != L'/' && arg[0] != L'-')) continue;
        const wchar_t letter = static_cast<wchar_t>(towlower(arg[1]));
        if (letter == L'?') {
            WriteToolLog(kToolLogInfo, nullptr, L"ProcessCommandLine: The help flag is set.");
            m_help = true;
            return kFirewallSetupBadCommandLine;
        }
        if (letter == L'a') {
            WriteToolLog(kToolLogInfo, nullptr, L"ProcessCommandLine: FLAG_A(%s) is set.", L"a");
            m_add = true;
            continue;
        }
        if (letter == L'r') {
            WriteToolLog(kToolLogInfo, nullptr, L"ProcessCommandLine: FLAG_R(%s) is set.", L"r");
            m_remove = true;
            continue;
        }
        const ValueSwitch* sw = nullptr;
        for (const ValueSwitch& v : kValueSwitches) {
            if (v.letter == letter) sw = &v;
        }
        if (!sw) continue;  // another letter: skipped
        const wchar_t* description = sw->description;
        WriteToolLog(kToolLogInfo, nullptr, sw->flagLine, sw->letterText);
        if (i + 1 >= args.size()) {
            WriteToolLog(kToolLogError, nullptr, L"ProcessCommandLine: The %s is empty.", description);
            return kFirewallSetupBadCommandLine;
        }
        const std::wstring& value = args[++i];
        bool valid = false;
        if (letter == L'f') valid = value.size() > 4;
        if (letter == L'd') valid = !value.empty();
        if (letter == L't') valid = DigitsOnly(value) && DecimalOf(value) >= 1 && DecimalOf(value) <= 7;
        if (letter == L'p') valid = DigitsOnly(value);
        if (!valid) {
            WriteToolLog(kToolLogError, nullptr, L"ProcessCommandLine: The %s (%s) is invalid.", description,
                         value.c_str());
            return kFirewallSetupBadCommandLine;
        }
        if (letter == L'f' || letter == L'd') {
            WriteToolLog(kToolLogInfo, nullptr, L"ProcessCommandLine: The %s (%s).", description, value.c_str());
            if (letter == L'd') {
                m_displayName = value;
                continue;
            }
            m_appFile = value;
            if (!plat::PathExists(value)) {
                WriteToolLog(kToolLogError, nullptr, L"ProcessCommandLine: Cannot access the %s (%s).", description,
                             value.c_str());
                return kFirewallSetupCannotAccessFile;
            }
        } else {
            const unsigned number = static_cast<unsigned>(DecimalOf(value));
            WriteToolLog(kToolLogInfo, nullptr, L"ProcessCommandLine: The %s (%u).", description, number);
            if (letter == L't')
                m_profileType = static_cast<int>(number);
            else
                m_port = static_cast<int>(number);
        }
    }
    if (m_add && m_remove) {
        WriteToolLog(kToolLogError, nullptr, L"ProcessCommandLine: The /a and /r flag isn't set at the same time.");
        return kFirewallSetupBadCommandLine;
    }
    if (!m_add && !m_remove) {
        WriteToolLog(kToolLogError, nullptr, L"ProcessCommandLine: The /a or /r flag isn't set.");
        return kFirewallSetupBadCommandLine;
    }
    if (m_appFile.empty()) {
        WriteToolLog(kToolLogError, nullptr, L"ProcessCommandLine: The application file is empty.");
        return kFirewallSetupBadCommandLine;
    }
    return 0;
}

DWORD CFirewallSetupApp::SetupShell() {
    if (!m_add || m_appFile.empty()) return 0;
    if (!plat::PathExists(m_appFile)) {
        WriteToolLog(kToolLogError, nullptr, L"SetupShell: Cannot access the application file (%s).",
                     m_appFile.c_str());
        return kFirewallSetupCannotAccessFile;
    }
    if (m_displayName.empty()) m_displayName = FilePart(m_appFile);
    const LONG bits = ProfileBitsOf(m_profileType);
    wchar_t error[kFirewallErrorTextChars] = {};
    if (IsFirewallException(m_appFile, m_displayName, error)) {
        WriteToolLog(kToolLogWarning, nullptr,
                     L"SetupShell: The application file (%s) is already in Windows Firewall exceptions.",
                     m_appFile.c_str());
        return kFirewallSetupAlreadyException;
    }
    error[0] = L'\0';
    if (!AddFirewallException(m_displayName, m_appFile, bits, error)) {
        WriteToolLog(kToolLogError, nullptr,
                     L"SetupShell: Fail to add the application file (%s) {display name (%s),profile type (%u)}. "
                     L"Error:%s",
                     m_appFile.c_str(), m_displayName.c_str(), static_cast<unsigned>(bits), error);
        return kFirewallSetupOperationFailed;
    }
    WriteToolLog(kToolLogInfo, nullptr,
                 L"SetupShell: Add the application file (%s) {display name (%s),profile type (%u)} successfully.",
                 m_appFile.c_str(), m_displayName.c_str(), static_cast<unsigned>(bits));
    return 0;
}

DWORD CFirewallSetupApp::RemoveFW() {
    if (!m_remove) return 0;
    if (m_appFile.empty() || !plat::PathExists(m_appFile)) return 0;
    if (m_displayName.empty()) m_displayName = FilePart(m_appFile);
    wchar_t error[kFirewallErrorTextChars] = {};
    if (!IsFirewallException(m_appFile, m_displayName, error)) {
        WriteToolLog(kToolLogWarning, nullptr,
                     L"RemoveFW: the application file (%s) isn't already in Windows Firewall exceptions. No need to "
                     L"remove it.",
                     m_appFile.c_str());
        return 0;
    }
    error[0] = L'\0';
    if (!RemoveFirewallException(m_appFile, m_displayName, error)) {
        WriteToolLog(kToolLogError, nullptr, L"RemoveFW: fail to remove the application(%s),ERROR:%s",
                     m_appFile.c_str(), error);
        return kFirewallSetupOperationFailed;
    }
    WriteToolLog(kToolLogInfo, nullptr, L"RemoveFW: remove the application file (%s) successfully", m_appFile.c_str());
    return 0;
}

bool CFirewallSetupApp::InitInstance(const std::vector<std::wstring>& args, const std::wstring& commandLine,
                                     UsageShower showUsage) {
    WriteToolLog(kToolLogInfo, nullptr, L"******** Start ********");
    m_returnCode = ProcessCommandLine(args, commandLine);
    if (m_returnCode != 0) {
        if (m_help && showUsage) showUsage(Caption(), m_usage);
        return false;
    }
    {
        CWindowsFirewall service;
        if (FAILED(service.WindowsFirewallInitialize())) {
            WriteToolLog(kToolLogWarning, nullptr,
                         L"Windows Firewall Service doesn't start, No need to handle the firewall setting!");
            m_returnCode = kFirewallSetupNotRunning;
            return false;
        }
    }
    if (m_add) m_returnCode = SetupShell();
    if (m_remove) m_returnCode = RemoveFW();
    return false;
}

DWORD CFirewallSetupApp::ExitInstance() {
    WriteToolLog(kToolLogInfo, nullptr, L"ReturnCode:%u", m_returnCode);
    return m_returnCode;
}
