// Facts about this machine: whether a host name or address names it, whether
// it is itself a Hyper-V or VMware virtual machine, and which versions of
// VMware's Virtual Disk Development Kit and VIX library are installed.
//
// Name lookups use the host's resolver (HostNames.h); there is no socket
// library to start, so the "already started" flags are accepted and ignored.
// The virtual machine tests read the manufacturer texts the firmware reports
// (Dmi.h), the same texts the management instrumentation gives on Windows.
// Versions come from the version resource of the installed Windows library
// (FileVersion.h), found through the product's registry values.
#pragma once

#include <string>

#include "CoreFuncsHostFacts.h"
#include "WinTypes.h"

inline constexpr const wchar_t* kVddkRegKey = L"SOFTWARE\\VMware, Inc.\\VMware Virtual Disk Development Kit";
inline constexpr const wchar_t* kVixRegKey = L"SOFTWARE\\VMware, Inc.\\VMware VIX";

// Results of the version exports (32-bit values).
constexpr DWORD kVersionFailed = 0xFFFFFFFFu;       // -1
constexpr DWORD kVddkNotInstalled = 0xFFFFFF37u;    // -201: no install path in the registry
constexpr DWORD kVddkLibraryMissing = 0xFFFFFF36u;  // -202: the library file is missing
constexpr DWORD kVixNotInstalled = 0xFFFFFF35u;     // -203

// This machine's host name; the output is left as it was when there is none.
void GetLocalHostName(std::wstring& name);
// 0 and the official name of a host name; -1 for a dotted address or a failed lookup.
int GetCanonicalHostName(const std::wstring& name, std::wstring& result);
// 0 and the official name of a dotted IPv4 address (one that does not begin
// with a letter); -1 otherwise.
int ResolveHostNameFromIp(const std::wstring& address, std::wstring& result);
// True when the name or address names this machine: any dotted address whose
// first byte is 127, or a name or address whose official name equals this
// machine's official name (without case). A null name is not local.
bool IsLocalHost(const wchar_t* name, bool socketsStarted);

bool IsHyperVGuest();
bool IsVMWareVM();

// Reads "%d.%d.%d" (dotted) or the "%d" after the first hyphen (not dotted)
// into the outputs (only those read are set); -1 only when the text ends
// before anything could be read, else 0.
int GetVersionByString(const std::wstring& text, DWORD* first, DWORD* second, DWORD* third, bool dotted);
// 0 and the machine type of a PE file's header; the file's error, or -1 (logged)
// for a file without a PE header.
DWORD GetModuleImageVersion(const std::wstring& path, WORD* machine);
// The file version of a PE file into the outputs (see the exports below).
DWORD QxGetImageVersionHelper(const std::wstring& path, DWORD* major, DWORD* minor, DWORD* build, bool x64Only);
