// The destination exports for jobs: a job process prepares a destination (and
// its chain) before it writes, checks that it can be written, refreshes the
// node information kept in it, and drops the chain's connections when done.
// Each export makes a CQorGlintDev for the call only; a network connection
// opened by CQorGlintDev::TryToAccess belongs to the process and outlives the
// call until QxFinishAccessDest or QxDoneInitBackupDestForBackend drops it.
#pragma once

#include <string>

#include "Destinations/NetConnInfo.h"
#include "Destinations/QorGlintDev.h"
#include "WinTypes.h"

extern "C" {

// A new device object in *out, freed through its Release. 0; 87 for a null
// pointer; 8 without memory.
DWORD CreateIQorGlintDev(IQorGlintDev** out);
// CQorGlintDev::InitBackupDev(current, previous, flag).
DWORD QxUpdateBackupDevSig(const NET_CONN_INFO* current, const NET_CONN_INFO* previous, DWORD flag);
// Reaches the destination and, with checkWrite, creates and deletes a test
// file of a name of its own in it. When the folder cannot be written, a
// connection that this call made is dropped again (one that was there before
// stays). 0, 87 for a null record, or the failing step's error.
DWORD QxCheckDestAccess(const NET_CONN_INFO* info, DWORD checkWrite);
// Drops the destination's connection; 0 for a null record.
DWORD QxFinishAccessDest(const NET_CONN_INFO* info);
// Reaches the destination, gives it a signature when it has none, and lists
// its chain. The connection stays open.
DWORD QxInitBackupDestForBackend(const wchar_t* dest, const wchar_t* domain, const wchar_t* user,
                                 const wchar_t* password);
// The same with a write test and the chain's reachable folders; the folder
// that could not be reached or written is named in failedFolder. A chain that
// cannot be listed does not fail a full backup (backupType 0). jobType 2 marks
// the signature made for the job's own first destination.
DWORD QxInitBackupDestForBackendEx(const NET_CONN_INFO* info, std::wstring& failedFolder, DWORD backupType,
                                   DWORD jobType);
// Drops the connections of every folder of the destination's chain (of the
// destination alone when the chain cannot be listed). The last disconnect's
// result.
DWORD QxDoneInitBackupDestForBackend(const wchar_t* dest);
// Writes the caller's node information record into the destination.
DWORD QxUpdateNodeInfo(const NET_CONN_INFO* info, const NOX_NODE_INFO* nodeInfo);
// Writes this machine's node information into the destination.
DWORD QxUpdateLocalNodeInfo(const NET_CONN_INFO* info);

}  // extern "C"
