// The standby functions' sessions for conversion (libStandbyFuncs.so): which
// sessions of a destination are intact, the lock that keeps merges and purges
// away from a range being converted, the full-image test of one disk file;
// and the session bitmap folders <target>\PYX-bitmap\S%010u that the
// conversion reads: making, checking, listing and deleting them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

#pragma GCC visibility push(default)

// The handle of a manual-mode lock (no session lock is held).
constexpr uintptr_t PYX_MANUAL_LOCK_HANDLE = 0x123;

// A conversion that cannot start because its range reaches sessions a purge
// is merging.
constexpr DWORD kErrSessionsUnderMerge = 0xF0000001u;

extern "C" {

// ---- Intact sessions, locks ----------------------------------------------------

// The intact sessions of root (ascending): without the newest one while a
// backup writes or when it is not finished, and without the sessions a purge
// is merging. 0x80070057 for a null handle pointer or an empty root.
DWORD MPYX_OpenIntactSessionListHandle(const wchar_t* root, void** handle);
// *count = the list's length; 0 and the numbers when capacity holds them,
// else 234 (ERROR_MORE_DATA) and nothing copied. 0x80004003 for a null handle.
DWORD MPYX_QueryIntactSessionList(void* handle, uint32_t* numbers, int32_t capacity, uint32_t* count);
void MPYX_CloseIntactSessionListHandle(void* handle);
// Appends (ascending) the sessions a purge is merging, from the marker files
// <root>\ToPurge\S%010u.idx_step1/.idx_step2, and the session after the
// newest of them (the merge target). Always 0, unless a marker name does
// not parse (0xFFFFFFFF).
DWORD MPYX_GetMergeSessions(const wchar_t* root, std::vector<uint32_t>& list);
// *isFull: the image is neither a differencing VHD nor a differencing native image.
DWORD CheckIfIsFullNoxFile(const std::wstring& path, const BYTE* encryption, bool* isFull);
// Locks sessions first..last of root against merges and purges (the
// offline-copy session lock), or in manual mode (manual non-zero) only checks
// that no merge reaches the range (kErrSessionsUnderMerge) and hands out
// PYX_MANUAL_LOCK_HANDLE. A failed normal-mode lock leaves *handle null.
DWORD HA_LockNoxSessions(const wchar_t* root, uint32_t first, uint32_t last, void** handle, uint32_t manual);
void HA_UnlockNoxSessions(void* handle);
// Takes each locked session's "block0000000002.ctf" out of the lock.
DWORD HA_UnlockCTF2(void* handle);

}  // extern "C"

#pragma GCC visibility pop
