// Reaching backup destinations: connections under the service account, access
// along a destination chain, chain links, current connections, the folder of a
// copied session, sub-folders, the free-space threshold, moved destinations,
// volume sizes and session existence; and the path, mount point and time
// helpers of the callers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NetConnInfo.h"
#include "WinTypes.h"

struct VMInfoRecord;

// One current network connection.
struct NET_CONN_ITEM {
    std::wstring remoteName;
    std::wstring userName;
};

// The longest destination path the callers may offer.
constexpr DWORD kMaxOfferedPathLength = 170;

#pragma GCC visibility push(default)
extern "C" {

DWORD QxCreateConnection(const NET_CONN_INFO* info);
DWORD QxCutConnection(const NET_CONN_INFO* info, DWORD force);
// 1 and in *end the farthest reachable destination in the direction (prev 1:
// previous), zeros when there is none; 0 with the reason in the last error.
DWORD QxCheckDestChainAccess(const NET_CONN_INFO* start, NET_CONN_INFO* end, NET_CONN_INFO* work, DWORD prev);
DWORD QxCheckUpdateNetConn(const NET_CONN_INFO* info, const NET_CONN_INFO* other, DWORD prev);
DWORD QxRetrieveConnections(std::vector<NET_CONN_ITEM>& connections);
// Prepares "CopyOf<session>From<label>" below the destination for a copied
// session; *out gets its folder and the destination's account.
DWORD QxInitDestForCopySes(const NET_CONN_INFO* info, const wchar_t* sessionPath, const wchar_t* label,
                           NET_CONN_INFO* out);
// Creates one folder name (a single path component) below parent.
DWORD QxCreateDir(const wchar_t* parent, const wchar_t* name);
DWORD QxGetThreshold(uint64_t* thresholdMb);
DWORD QxSetThreshold(uint64_t thresholdMb);
DWORD QxTryToFindDest(const std::wstring& destination, std::wstring& found);
DWORD GetDestSize(const wchar_t* folder, uint64_t* totalBytes, uint64_t* freeBytes);
DWORD QxCheckSessExist(const wchar_t* destination, DWORD session);

DWORD QxGetMntFromPath(const std::wstring& path, std::vector<std::wstring>& mountPoints);
DWORD QxGetMntFromVolumeGuid(const std::wstring& path, std::wstring& out);
DWORD QxGetActualPathName(const std::wstring& folder, std::wstring& out);
void QxGetPathMaxLength(DWORD* length);
void QxGetVSpherePathMaxLength(DWORD* length);
// A DOS date (high 16 bits) and time (low 16 bits) into the low 32 bits of
// the milliseconds since 1970. 1, or 0 with the reason in the last error.
DWORD QxConvertDosTimeToUTC(DWORD* time);

// The virtual machine information of the session (its "VMInfo.XML").
// 0, 87, or the access check's, the session lookup's or the reader's code.
DWORD QxGetBackupSourceVMInfo(const NET_CONN_INFO* info, DWORD session, VMInfoRecord* record);

}  // extern "C"
#pragma GCC visibility pop
