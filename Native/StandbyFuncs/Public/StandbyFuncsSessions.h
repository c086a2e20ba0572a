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

// ---- Session bitmap folders ----------------------------------------------------
// A session's bitmap folder exists complete or not at all: it is filled under
// a name of its own ("~S%010u.partial", which no session listing takes for a
// session) and renamed when complete; a partial folder left by an
// interrupted build is removed by the next build of that session.

// The bitmap of image imageFileName of sessionFolder, written as
// bitmapFolder\<image name with "Bitmap" for its last three characters>
// (through a temporary file renamed when complete). 87 for a null argument
// or a short target name; 0xFFFFFFFF when sessionFolder is no session folder.
DWORD CreateBitmap4NoxFile(const wchar_t* sessionFolder, const wchar_t* bitmapFolder, const wchar_t* imageFileName);
// The bitmap folder bitmapRoot\sessName of session sessionsFolder\sessName:
// copies of its ".xml" and ".ctf" files and a bitmap per native image, made
// under the session's offline-copy lock. An existing folder is kept (0).
DWORD CreateBitmap4Session(const wchar_t* sessionsFolder, const wchar_t* bitmapRoot, const wchar_t* sessName);
// Bitmap folders in target\PYX-bitmap (target null: dest) for every finished
// session of dest after its newest full session.
DWORD CreateBitmap4BackupDest(const wchar_t* dest, const wchar_t* target);
// The same for the last folder of root's destination chain; regenerate
// non-zero rebuilds existing folders. first and last are only logged.
DWORD CreateSessionBitmapEx(const wchar_t* root, const wchar_t* target, uint32_t firstSession, uint32_t lastSession,
                            uint32_t regenerate);
// CreateSessionBitmapEx(root, root, 0, 0, 0); the first argument is not read.
DWORD CreateSessionBitmap(const wchar_t* ignored, const wchar_t* root);
// Whether dest\VStore\sessName and dest\PYX-bitmap\sessName exist (readable
// and writable) and whether every ".xml", ".ctf" and native image file of the
// session has its counterpart.
DWORD CheckSessionBitmap(const wchar_t* dest, const wchar_t* sessName, uint32_t* hasSession, uint32_t* hasBitmap,
                         uint32_t* matches);
// The names of the bitmap folders ("S*") of root's destination chain, from
// its last folder to its first.
DWORD GetSessionBitmapList(const wchar_t* root, std::vector<std::wstring>& list);
// Deletes the bitmap folders of the sessions up to and including sessName
// (null or empty: all) in every folder of root's chain. Always 0 past the
// chain lookup.
DWORD DeleteSessionBitmap(const wchar_t* root, const wchar_t* sessName);
// The same for one destination folder; an emptied PYX-bitmap folder is removed.
DWORD DeleteBitmap4BackupDest(const wchar_t* dest, const wchar_t* lastName);

}  // extern "C"

#pragma GCC visibility pop
