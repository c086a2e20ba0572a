// The start-up rules of the installer program that stand on their own: its
// switches, the language its texts are chosen by, and the exit status a
// result code gives.
#pragma once

#include <string>
#include <vector>

#include "LanguageIds.h"
#include "Utility/ResultCodes.h"
#include "WinTypes.h"

struct CSwitches {
    bool silent = false;            // s or q
    bool refreshUtility = true;     // c clears it
    bool testMode = false;          // t
    bool autoReboot = false;        // AutoReboot
    bool runByUpdateTools = false;  // m
};

// The usage text, written on standard error for a command line with an
// argument that is not a switch.
inline constexpr const wchar_t* kInstallerUsage =
    L"usage: SuiteInstaller [/s | /q] [/c] [/t] [/m] [/AutoReboot]\n"
    L"  /s, /q        silent: no wizard and no message boxes\n"
    L"  /c            the update utility is already refreshed\n"
    L"  /t            test mode\n"
    L"  /m            run by the update tools (results handed over in the registry)\n"
    L"  /AutoReboot   restart Windows at the end of a silent run that needs it";

// The effect of one argument on out: false when it is not a switch ("/" or
// "-" and a switch word, any case).
bool ApplySwitch(const std::wstring& arg, CSwitches* out);

// Reads the arguments after the program name: 0 when each is a switch ("/" or
// "-" and a switch word, any case), else SI_E_SWITCHES (the known ones still
// take effect).
DWORD ReadSwitches(const std::vector<std::wstring>& args, CSwitches* out);

// The language whose resources the installer uses for a system language:
// Spanish (Spain, modern sort) uses the traditional 1034, Chinese of Hong
// Kong and Macao the traditional 1028; any other id as it is.
LANGID ResourceLanguageOf(LANGID system);
// The system language by that rule, as decimal text ("1033").
std::wstring InitLanguageId();

// The process exit status of a result code: below 256 as it is; a larger one
// its low byte, or 255 when that byte is 0, so that no failure exits 0.
int ProcessExitStatus(DWORD code);
