// Guest tools: finding the setup programs on CD drives, running them, the
// tools' service and the VDDK library's version.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "WinTypes.h"

// The seconds clock and the pause of the setup searches (tests replace them;
// null restores the host's).
void SetGuestToolsClockForTesting(std::function<int64_t()> now, std::function<void(DWORD)> pause);

// A setup program and its fixed arguments.
struct SetupCommand {
    std::wstring program;
    std::vector<std::wstring> args;
    std::wstring Text() const;
};

DWORD FindVMwareToolsSetup(SetupCommand& command);
DWORD FindIntegrationServiceSetup(std::wstring& path);
DWORD GetVmToolInstallPath(std::wstring& path);
DWORD GetVddkInstallPath(std::wstring& path);
DWORD QueryServiceState(const wchar_t* name, DWORD* state);
int GetVersionByString(const std::wstring& text, uint32_t* major, uint32_t* minor, uint32_t* build);
uint16_t GetProcessorArchitecture();
bool IsX86Processor();
bool IsVMToolsServicePresent();
// Runs the program and waits for it: its exit code, or the start's error.
DWORD RunSetup(const SetupCommand& command);
