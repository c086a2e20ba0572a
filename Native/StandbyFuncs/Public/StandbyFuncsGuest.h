// The standby functions' guest questions (libStandbyFuncs.so).
#pragma once

#include <cstdint>
#include <string>

#include "WinTypes.h"

#pragma GCC visibility push(default)

extern "C" {

// The virtual machine guest identifier ("windows7_64Guest", ...) of the
// system this library runs on, derived from its product description. 1 when
// an identifier was found (note: 1 is success here), 0 otherwise; the
// identifier is left untouched when no description could be built.
DWORD GetGuestID(std::wstring& guestId);

// Installs the virtual machine tools from a CD drive that holds them (its
// "setup64.exe" and "VMware Tools.msi"), silently; 0 when their service is
// already there; else the setup program's exit code, or 2 when no drive held
// them within 180 seconds. The setup program is started by its absolute path
// with fixed arguments, never through a shell.
DWORD InstallVMwareTools();
// On a Hyper-V guest without the integration services: runs the setup
// program from a CD drive ("support\x86\setup.exe" or
// "support\amd64\setup.exe") with "/quiet" and "/norestart" as asked; 0
// when nothing was to do; else its exit code, or 2 when no drive held it.
DWORD InstallIntegrationService(bool quiet, bool allowRestart);
// Whether the VMware Tools service is installed and running.
DWORD CheckVMToolStatus(bool* installed, bool* running);
// The version of the installed VDDK library (0.0.0 for a 32-bit one).
DWORD GetVddkVersion(uint32_t* major, uint32_t* minor, uint32_t* build);

}  // extern "C"

#pragma GCC visibility pop
