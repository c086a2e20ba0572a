// SetupService: the firewall and service questions of the firewall wizard,
// on the firewall exception operations of the setup tools. Wide strings;
// each returns nonzero for yes or success. Output texts are cut to fit their
// capacity (in characters, the terminating NUL included) and always ended.
#pragma once

#include "WinTypes.h"

#pragma GCC visibility push(default)
extern "C" {

// The firewall runs (its table can be read and changed).
BOOL IsWindowsFirewallStarted();
// The advanced policy can be used: Windows 6.1 or later and the firewall runs.
BOOL IsWFCOMPermission();
// The current network location types as profile bits (1 Domain, 2 Private,
// 4 Public); the error text says why they could not be read.
BOOL WFCOMGetCurrentProfile(LONG* profileTypes, wchar_t* errorText, DWORD capacity);
// The ImagePath of the installed service of that name, as stored (possibly
// quoted, with arguments); empty and FALSE when there is no such service or
// the name is not a single key name.
BOOL GetServiceFileName(const wchar_t* serviceName, wchar_t* path, DWORD capacity);
// The file is already a firewall exception under that name, on every
// profile; the error text explains a negative answer.
BOOL IsWindowsFirewallAdded(const wchar_t* file, const wchar_t* name, wchar_t* errorText, DWORD capacity);
// The same for the profile types an add would be asked for: yes when the
// exception already gives what WindowsFirewallAdd with these profile types
// would (the rule of that name and application holds each of their Domain,
// Private and Public bits; 0 is every profile), so that a later run counts
// an earlier run's add as done.
BOOL IsWindowsFirewallAddedFor(const wchar_t* file, const wchar_t* name, LONG profileTypes, wchar_t* errorText,
                               DWORD capacity);
// Adds the exception for the profile bits (0: every profile, as the older
// interface gives it).
BOOL WindowsFirewallAdd(const wchar_t* file, const wchar_t* name, LONG profileTypes, wchar_t* errorText,
                        DWORD capacity);
// Removes the exception (nonzero also when there was none).
BOOL WindowsFirewallRemove(const wchar_t* file, const wchar_t* name, wchar_t* errorText, DWORD capacity);

}  // extern "C"
#pragma GCC visibility pop

using PFN_IsWindowsFirewallStarted = decltype(&IsWindowsFirewallStarted);
using PFN_IsWFCOMPermission = decltype(&IsWFCOMPermission);
using PFN_WFCOMGetCurrentProfile = decltype(&WFCOMGetCurrentProfile);
using PFN_GetServiceFileName = decltype(&GetServiceFileName);
using PFN_IsWindowsFirewallAdded = decltype(&IsWindowsFirewallAdded);
using PFN_IsWindowsFirewallAddedFor = decltype(&IsWindowsFirewallAddedFor);
using PFN_WindowsFirewallAdd = decltype(&WindowsFirewallAdd);
using PFN_WindowsFirewallRemove = decltype(&WindowsFirewallRemove);
