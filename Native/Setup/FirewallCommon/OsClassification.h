// The running Windows classified into one OS type bit, for the DependOnOS
// lists of the firewall wizard's INF file, and the two system facts the
// classification reads (64-bit Windows, the processor kind). Every step is
// written to the tool log.
#pragma once

#include <string>

#include "WinTypes.h"

constexpr DWORD kOsWin95 = 0x1;
constexpr DWORD kOsWinNT = 0x2;
constexpr DWORD kOsWinXP64 = 0x4;
constexpr DWORD kOsXPHome = 0x8;
constexpr DWORD kOsXPPro = 0x10;  // a name of the lists; no system is classified so
constexpr DWORD kOsAmd64 = 0x20;
constexpr DWORD kOsVista32 = 0x40;
constexpr DWORD kOsVistaAmd64 = 0x80;
constexpr DWORD kOsLongHorn32 = 0x100;
constexpr DWORD kOsLongHornAmd64 = 0x200;
constexpr DWORD kOsLongHornIA64 = 0x400;

// TRUE when "ProgramFilesDir (x86)" of the CurrentVersion key of
// HKLM\SOFTWARE\Microsoft\Windows (in the 32-bit view) is set and not empty.
BOOL IsWindows64();
// The processor kind from CentralProcessor\0's Identifier: kOsAmd64 for
// "AMD64", "EM64T", "Intel64" or "VIA64", kOsWinXP64 for "ia64", else 0 (also
// when the value is missing or longer than 129 characters).
DWORD GetCpuType();
// TRUE when ProductOptions' ProductSuite lists "Personal".
BOOL IsPersonalEdition();

struct COsClassification {
    DWORD osType = 0;
    DWORD majorVersion = 0;
    DWORD minorVersion = 0;

    // Classifies the running Windows; FALSE only for a platform other than 9x and NT.
    BOOL GetOSVersion();
    // TRUE when the comma-separated list of OS names allows the running
    // Windows (an empty list allows every one).
    BOOL CheckDependOS(const std::wstring& list) const;
};
