// The reclaim scan: whether a destination chain's full session should be
// scanned for free space that later backups may reuse, empty hole files where
// a scan would not be useful, and the start of the job engine program that
// scans. BlockStore's reclaim objects answer the per-session questions; it is
// bound at run time and never linked.
//
// The scan program is "BIN\JobEngine.exe" under the installation folder:
//   "<program>" /Dest2Rec "<destination>" /Temp2Rec "<temp>" /DestUsr "<user>"
// The destination password is not on that command line, which every process
// of the machine can read: it is written once to the program's standard
// input (UTF-16LE, no terminator), a private channel only the program holds,
// which is then closed.
#pragma once

#include <string>
#include <vector>

#include "CoreFuncsSessions.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

constexpr DWORD kReclaimNoFullSession = 0xFFFFFFFEu;
constexpr DWORD kReclaimInvalidArg = 0x80070057u;

// The scan program under the installation folder and its options.
inline constexpr const wchar_t* kScanProgram = L"BIN\\JobEngine.exe";
inline constexpr const wchar_t* kScanTempFolder = L"BIN\\temp";

// The command line of the scan program for the record, as it is logged (no
// password in it).
std::wstring ReclaimScanCommandLine(const std::wstring& program, const NET_CONN_INFO& record,
                                    const std::wstring& tempFolder);
