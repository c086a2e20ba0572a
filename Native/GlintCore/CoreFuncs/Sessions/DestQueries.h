// Destination queries: the folders of a destination's chain (a flat list, or
// connection records with the user's help for an unreachable network folder),
// the shares under a network destination, the volumes of the chain's local
// folders, whether a folder holds sessions, a folder's destination GUID, and
// whether the compression level asked for differs from the latest backup's.
// (The disk file lookup QxGetVhdPath is declared in Destinations/DestChain.h.)
#pragma once

#include <string>
#include <vector>

#include "Destinations/NetConnInfo.h"
#include "WinTypes.h"

// Called with the unreachable folder, domain, user and password, which it may
// change; non-zero to try again, 0 to cancel.
typedef BOOL (*DR_DEST_CALLBACK)(std::wstring* folder, std::wstring* domain, std::wstring* user,
                                 std::wstring* password);

extern "C" {

// The chain as a multi-string from the shared C run time's heap (the caller frees it with free()):
// each folder with its terminator, then one more terminator; *chars gets the
// total length. An empty chain: 0 and a null list. A chain that cannot be
// walked whole: the walk's error and no list.
DWORD QxGetAllBackupDestinations(const wchar_t* dest, wchar_t** list, DWORD* chars);
// 0 and the chain's records in records; otherwise the drive type of the folder
// that could not be reached (4 for a network folder the user could not reach),
// or, when the walk failed before it met such a folder, the walk's error. The
// walk's error is in the last error after every failure.
DWORD DRGetAllBackupDestinations(const NET_CONN_INFO* dest, std::vector<NET_CONN_INFO>& records,
                                 NET_CONN_INFO* unreachable, DR_DEST_CALLBACK callback);
DWORD QxGetSharedResource(const NET_CONN_INFO* dest, std::vector<std::wstring>& shares);
// The volume GUID paths of the chain's fixed-disk folders.
DWORD QxGetLocalDestVolPath(const std::wstring& dest, std::vector<std::wstring>& volumes);
BOOL QxCheckDestContainBackup(const std::wstring& folder);
// The destination GUID of folder's signature as text (37 characters with the terminator).
DWORD QxReadDestinationSig(const wchar_t* folder, wchar_t* buffer, DWORD chars);
// TRUE when level differs from the latest session's compression level. FALSE
// for a first backup with a last error of 0; FALSE with the reason in the last
// error when it cannot decide.
BOOL IsCompressLevelChanged(const NET_CONN_INFO* dest, DWORD level);

}  // extern "C"
