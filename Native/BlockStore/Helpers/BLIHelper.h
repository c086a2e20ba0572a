// File helpers of the session store that the disk image code shares: moves
// and deletes that retry while another process holds a file, and the record
// of a session found damaged.
//
// More helpers of the same family may be added here by the code that needs them.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

class BLIHelper {
public:
    // Moves source to target, trying up to tries times with waitMs between
    // attempts. An existing target is first moved aside to its own name
    // followed by suffix ("_ToMove" when null). 0 when the source is gone and
    // the target exists; 87 for a missing name; when the source does not exist,
    // 0 if the target does, else 2; otherwise the error of the last attempt.
    // A successful move is made durable (both folders are flushed).
    static DWORD SafeMoveFile(const std::wstring& source, const std::wstring& target, const wchar_t* suffix,
                              DWORD tries, DWORD waitMs);
    // Deletes a file, trying up to tries times with waitMs between attempts,
    // after clearing its read-only attribute. 0 when the file no longer exists
    // (also when it never did); 87 for no path; 5 for a folder; else the error.
    static DWORD SafeDeleteFile(const std::wstring& path, DWORD tries, DWORD waitMs);
    // Records the session of an image path ("...\S%010u\...") as the corrupted
    // session: REG_DWORD "CorruptedSessNumber" under the product's QxBackupDll
    // key. A path without a session folder records nothing.
    static void SetCorruptedSessionNumber(const std::wstring& imagePath);
    // The session number of the last "S" + ten digits folder of a path; false when none.
    static bool SessionNumberOfPath(const std::wstring& path, DWORD* session);

    // ---- Index preparation of native images (BLIHelperIndex.cpp) ----------------------
    // Copies source over target (made durable) and then deletes the source.
    // 0, or the error of the copy or of the delete.
    static DWORD CopyAndDelete(const std::wstring& source, const std::wstring& target);
    // Brings target up to date from source from startOffset on: a missing
    // target is copied whole (failing when it appears meanwhile); files of the
    // same size get source's bytes from the offset to the end written over
    // target in 1 MiB pieces (an offset equal to the size copies nothing). 2
    // when the source is missing, the offset lies beyond the end, or the sizes
    // differ; else 0 or the failing call's error.
    static DWORD ResumeFile(const std::wstring& target, const std::wstring& source, ULONGLONG startOffset);
    // Writes a dated handle dump for a file held open elsewhere into the
    // installation's Logs folder. The host has no handle listing tool, so the
    // dump names the file and the time only. Best effort; nothing is returned.
    static void DumpHandles(const std::wstring& path);
    // The folders of the backup destination chain that root belongs to, each
    // ending in a backslash, in chain order. 0 or an error code.
    static DWORD GetAllBackupDestinations(const std::wstring& root, std::vector<std::wstring>& folders);
    // Tests: replaces the chain lookup (null restores the default).
    using PFN_GET_DESTINATIONS = DWORD (*)(const std::wstring& root, std::vector<std::wstring>& folders);
    static PFN_GET_DESTINATIONS SetGetAllBackupDestinationsForTesting(PFN_GET_DESTINATIONS fn);
};
