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

#include "Destinations/NetConnInfo.h"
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

extern "C" {

// TRUE when BlockStore says the session folder needs a scan; FALSE also when
// BlockStore cannot be bound.
BOOL QxIsSessNeedScan(const wchar_t* sessionFolder);
// Creates empty hole files beside the session's disks. 0 (also when BlockStore
// cannot be bound or a file fails: both are logged), 0xA1000057 for a missing path.
DWORD QxCreateSessHoleFile(const wchar_t* sessionFolder);
// More than one path: hole files for each (createHoleFiles) and an empty list.
// One path with checkSingle: kept only when it needs a scan. Always 0.
DWORD QxFilterSess2Scan(std::vector<std::wstring>& list, bool createHoleFiles, bool checkSingle);
// Appends the full sessions of the record's chain to list; onlyWithFollower
// takes a full session only when the next folder is not a full one, and the
// follower is not examined itself. 0, kReclaimNoFullSession, 0x80070057 for a
// missing record, or the listing's code.
DWORD QxGetAllFullSessPath(std::vector<std::wstring>& list, const NET_CONN_INFO* record, bool stopAtFirst,
                           bool onlyWithFollower);
// TRUE when the chain's single full session needs a scan, and TRUE when the
// sessions cannot be listed (a scan is assumed to be needed). list, when
// given, receives the sessions to scan.
BOOL QxIsSessScanNeedRun(const NET_CONN_INFO* record, std::vector<std::wstring>* list);
// Starts the scan program without waiting for it. tempFolder may be null (the
// installation's "BIN\temp"); pid receives the program's id when given.
// 0, 0x80070057 for a missing record, or the start's error.
DWORD QxScanSession4ReclaimHole(const NET_CONN_INFO* record, const wchar_t* tempFolder, DWORD* pid);

}  // extern "C"
