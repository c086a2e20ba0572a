// Putting the guest's IDE driver file "IntelIde.sys" into its drivers folder:
// from its own driver store (Vista and later), or unpacked from its own driver
// cabinets (older guests). Links inside the guest's folders are never
// followed: the guest's volume is foreign content.
#pragma once

#include <string>

#include "WinTypes.h"

inline constexpr const wchar_t* kIntelIdeFile = L"IntelIde.sys";
constexpr WORD kMachineI386 = 0x14C;
constexpr WORD kMachineAmd64 = 0x8664;

// 0 when the guest's drivers folder now holds the file.
DWORD ExtractIntelIDEDriver(const std::wstring& systemFolder);
// Breadth-first search below root for a file of that name (without case);
// links are not followed. 0 with *found; 0x80070057; the last enumeration
// error or 2.
DWORD FindFileInTree(const std::wstring& root, const std::wstring& fileName, std::wstring* found);
// The COFF machine field of a program file (0x14C, 0x8664, ...); 0xFFFFFFFF
// when the file carries no PE header.
DWORD GetModuleImageVersion(const std::wstring& path, WORD* machine);
// The engine's installation folder (at most *size characters); 0x80070057 for
// null arguments, else 0 or the registry's code.
DWORD GetEngineInstallPath(wchar_t* buffer, DWORD* size);
// Unpacks the member named fileName (a single name, compared without case)
// of a cabinet into destinationFolder\fileName. 0 when that file is there
// afterwards, else 2; 87 for a file name that is not a single name.
DWORD ExtractFileFromCab(const std::wstring& cabinet, const std::wstring& fileName,
                         const std::wstring& destinationFolder);
