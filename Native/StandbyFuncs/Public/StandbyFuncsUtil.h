// The standby machine functions (libStandbyFuncs.so): plain utilities.
//
// StandbyFuncs' exports have plain names, but many take or return standard
// library strings, lists and maps by reference: the library and its callers
// share one run-time library. Each returns a DWORD (0 for success, Win32
// codes, 0x80070057 for bad arguments) unless it says otherwise, and logs a
// begin and a finish line to the module log "StandbyFuncs.dll".
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

// What this header declares is the library's boundary: exported.
#pragma GCC visibility push(default)

extern "C" {

// Restarts the machine through the platform's power control (EWX_REBOOT, and
// EWX_FORCEIFHUNG when force is set) after enabling the shutdown privilege.
// The privilege's error when it cannot be enabled; else 0, whatever the
// restart request answered.
DWORD RebootSystem(bool force);

// Deletes a folder with all its files and sub-folders, the folder itself
// last. 87 for a null folder; 5 when the folder is missing or may not be read
// and written; else 0 or the first failing call's code (the walk stops there).
// Links found inside are removed as links, never followed.
DWORD DestroyDirectory(const wchar_t* folder);

// TRUE when the running system's version (major, minor, service pack major,
// service pack minor, compared in that order) is at least the given one.
BOOL HA_IsHostOSGreaterEqual(DWORD major, DWORD minor, WORD servicePackMajor, WORD servicePackMinor);

// Appends the IPv4 addresses of the A records that the DNS servers give for
// hostName (the hosts file is not asked; CNAME records are skipped) in dotted
// form. 87 for an empty name; else 0 or the query's DNS code.
DWORD GetIpAddressFromDns(const std::wstring& hostName, std::vector<std::wstring>& addresses);

}  // extern "C"

#pragma GCC visibility pop
