// Destination chains: the folders that a machine's backups moved through,
// oldest first, found from any one of them through the Prev and Next links
// of their signatures (CQorGlintDev's chain members, DestChain*.cpp), the
// machine-wide chain list in the registry, and the lookup of a session's
// folder or disk file on a chain.
//
// The registry list (HKLM "SOFTWARE\ZQ\Dest": "number" and "Path0", "Path1",
// ..., oldest first) is written by TrackAllBackupDestinations. Beside each
// path it keeps "Guid%d", the destination GUID of that folder's signature
// when it could be read, so that a listing takes the registry list only for a
// start folder that really is a member of it: the start folder must name one
// of the listed paths and, where a GUID was kept, carry that GUID. Any other
// folder is walked through its own links; one destination never gets another
// destination's chain.
#pragma once

#include <string>
#include <vector>

#include "CoreFuncsDestinations.h"
#include "WinTypes.h"

class IUIBlockStore;

inline constexpr const wchar_t* kDestChainRegKey = L"SOFTWARE\\ZQ\\Dest";
inline constexpr const wchar_t* kDestChainCountValue = L"number";
// Value names: printf formats of the index, from 0.
inline constexpr const wchar_t* kDestChainPathFormat = L"Path%d";
inline constexpr const wchar_t* kDestChainGuidFormat = L"Guid%d";

// The folder of a session on the chain of destination: the first folder of
// the chain whose "Index\S%010d.idx" can be read, joined with the text it
// holds. 0, or ERROR_NOT_FOUND (1168) when no folder holds the session.
DWORD FindSessionFolderOnChain(const std::wstring& destination, DWORD sessionNumber, std::wstring* sessionFolder);

// Tests: the session store's entry interface that GetLargestBackupSessPath
// uses instead of binding BlockStore (null restores the real binding).
IUIBlockStore* SetBlockStoreEntryForTesting(IUIBlockStore* entry);
// The session store's entry interface: the test's, or BlockStore's own bound
// through the library loader (null when it cannot be bound). Never released.
IUIBlockStore* SessionStoreEntry();
