// Facts of the operating system and the machine.
//
// The engine is written for Windows and asks for the Windows version; this
// build answers as Windows 10 (10.0, NT platform), the newest version the
// engine knows, so that every "Vista or later" path is taken. The kernel's
// own release is kept in the version record's service-pack text.
#pragma once

#include <string>

#include "WinTypes.h"

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

namespace plat {

struct OsVersionInfo {
    DWORD majorVersion = 0;
    DWORD minorVersion = 0;
    DWORD buildNumber = 0;
    DWORD platformId = 0;     // 2 = VER_PLATFORM_WIN32_NT
    std::wstring csdVersion;  // the kernel release
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    WORD suiteMask = 0;
    BYTE productType = 0;  // 1 workstation, 3 server
};

struct ProcessorInfo {
    WORD processorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
    DWORD pageSize = 0;
    uint64_t minimumApplicationAddress = 0;
    uint64_t maximumApplicationAddress = 0;
    uint64_t activeProcessorMask = 0;
    DWORD numberOfProcessors = 0;
    DWORD processorType = 0;
    DWORD allocationGranularity = 0;
    WORD processorLevel = 0;
    WORD processorRevision = 0;
};

// False only when the host's facts cannot be read at all.
bool GetOsVersion(OsVersionInfo* info);
// Tests: GetOsVersion answers with this record in this process (null: the
// host's facts again), so that code choosing by the Windows version can be
// run for older versions.
void SetOsVersionForTesting(const OsVersionInfo* info);
void GetProcessorInfo(ProcessorInfo* info);
// The machine's host name (NetBIOS name role: upper-cased, at most 15 characters
// when netbios is true).
std::wstring GetComputerName(bool netbios = false);
// The machine's fully qualified DNS name: the host name up to its first dot,
// then the primary DNS suffix (the Domain value of the TCP/IP parameters key
// when set, else what follows the host name's first dot). False when the host
// name cannot be read.
bool GetComputerFqdn(std::wstring* name);
// True when the machine booted through UEFI firmware.
bool IsUefiFirmware();

}  // namespace plat
