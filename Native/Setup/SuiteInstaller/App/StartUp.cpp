#include "App/StartUp.h"

#include "Text.h"
#include "Utility/SetupLog.h"

bool ApplySwitch(const std::wstring& a, CSwitches* out) {
    const std::wstring word = a.size() > 1 && (a[0] == L'/' || a[0] == L'-') ? a.substr(1) : std::wstring();
    if (plat::EqualsNoCase(word, L"s") || plat::EqualsNoCase(word, L"q"))
        out->silent = true;
    else if (plat::EqualsNoCase(word, L"c"))
        out->refreshUtility = false;
    else if (plat::EqualsNoCase(word, L"t"))
        out->testMode = true;
    else if (plat::EqualsNoCase(word, L"AutoReboot"))
        out->autoReboot = true;
    else if (plat::EqualsNoCase(word, L"m"))
        out->runByUpdateTools = true;
    else
        return false;
    return true;
}

DWORD ReadSwitches(const std::vector<std::wstring>& args, CSwitches* out) {
    std::wstring line;
    for (const std::wstring& a : args) line += (line.empty() ? L"" : L" ") + a;
    LogMessage(kSetupLogInfo, L"The commandline is: %s", line.c_str());
    DWORD rc = 0;
    for (const std::wstring& a : args) {
        if (ApplySwitch(a, out))
            LogMessage(kSetupLogInfo, L"Flag %s is set.", a.c_str());
        else
            rc = SI_E_SWITCHES;
    }
    return rc;
}

LANGID ResourceLanguageOf(LANGID system) {
    const WORD primary = system & 0x3FF, sub = system >> 10;
    if (primary == 0x0A && sub == 3) return 0x040A;
    if (primary == 0x04 && (sub == 3 || sub == 5)) return 0x0404;
    return system;
}

std::wstring InitLanguageId() { return std::to_wstring(ResourceLanguageOf(GetSystemDefaultLangID())); }

int ProcessExitStatus(DWORD code) {
    if (code < 256) return static_cast<int>(code);
    const int low = static_cast<int>(code & 0xFF);
    return low ? low : 255;
}
