// The guest identifier: a product description of the running Windows built
// from its version facts, mapped to an identifier by fixed substring tests.
#pragma once

#include <string>

#include "SystemInfo.h"
#include "WinTypes.h"

// The facts a description is built from.
struct HostOsFacts {
    plat::OsVersionInfo version;
    WORD architecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
    int serverR2 = 0;  // GetSystemMetrics(SM_SERVERR2)
};

// The running system's facts; false when the version cannot be read.
bool ReadHostOsFacts(HostOsFacts& facts);
// 1 with the description, 0 for a platform or version it does not describe.
DWORD BuildOSDescription(const HostOsFacts& facts, std::wstring& description);
DWORD GetHostOSDescription(std::wstring& description);
// 1 when the description maps to an identifier, else 0 (identifier empty).
DWORD MapOSDescriptionToGuestId(const std::wstring& description, std::wstring& guestId);
