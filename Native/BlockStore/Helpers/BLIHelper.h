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
    // ---- Session layout and index files (Store/SessionIndex.cpp) ------------------------
    // root + "\Index\S%010u.idx" for step < 1, root + "\ToPurge\S%010u.idx_step1" or
    // "_step2" for steps 1 and 2 (only '\' counts as the root's separator). An
    // empty root leaves path unchanged.
    static void GetSessionIndexPath(const std::wstring& root, DWORD session, std::wstring& path, int step);
    // Finds session on the destination chain of root: the first destination
    // holding Index\S%010u.idx (then, when searchPurge, ToPurge\...idx_step1 and
    // _step2) wins. TRUE and folder = that destination + the index file's
    // relative folder. FALSE for session 0, no chain, no index file, an index
    // file over 520 bytes or one whose content would leave the destination;
    // shortReadIndex (optional) receives the index path when its read came short.
    static BOOL GetSessionFolder(const std::wstring& root, DWORD session, std::wstring& folder, BOOL searchPurge,
                                 std::wstring* shortReadIndex = nullptr);
    // Where FindSessionFolder looks: the Index folders, the ToPurge folders (the
    // step-1 index file, then the step-2 one), or both in that order.
    static constexpr DWORD kInIndex = 1;
    static constexpr DWORD kInPurge = 2;
    static constexpr DWORD kInIndexOrPurge = 3;
    // GetSessionFolder with the places to look in, also giving the
    // destination of the chain that holds the index file (with its trailing
    // backslash) when destination is not null.
    static BOOL FindSessionFolder(const std::wstring& root, DWORD session, DWORD places, std::wstring& folder,
                                  std::wstring* destination, std::wstring* shortReadIndex = nullptr);
    // Writes root\Index\S%010u.idx with relativeFolder (UTF-16LE, no terminator),
    // creating Index when missing. The file is replaced atomically: a reader
    // sees the old content or the new, and a failed write leaves the old one
    // (or none). FALSE for an empty root, a relative folder that is not
    // contained (absolute, "..") or longer than 260 units, or a write failure
    // (the thread's last error says why).
    static BOOL SetSessionFolder(const std::wstring& root, DWORD session, const std::wstring& relativeFolder);
    // The relative folder recorded for session on root alone (Index, then
    // ToPurge\...idx_step1). 0, the open/read error, ERROR_INVALID_DATA for an
    // index file over 520 bytes or a content that leaves the destination, or
    // ERROR_HANDLE_EOF for a short read; relative is unchanged on failure.
    static DWORD GetSessionRelativePath(const std::wstring& root, DWORD session, std::wstring& relative);
    // 0 fixed disk (and anything unknown), 1 removable, 2 remote share, for the
    // folder that holds path.
    static DWORD GetDestType(const std::wstring& path);

    // ---- Safe file operations (Store/SafeFileOps.cpp) ----------------------------------
    // Removes an empty folder with retries. 0 when it is gone (also when it
    // never existed); 87 for an empty path; -1 (0xFFFFFFFF) when it is still
    // there after the attempts. 0 attempts still try once.
    static DWORD SafeRemoveDirectory(const std::wstring& folder, DWORD tries, DWORD waitMs);
    // Deletes every file of folder (and of its subfolders when descend), then the
    // folder itself when removeFolder. 0 when the folder is missing; 87 for an
    // empty path; else the first error met (the rest of the tree stays).
    static DWORD SafeDeleteFiles(const std::wstring& folder, BOOL descend, BOOL removeFolder, DWORD tries,
                                 DWORD waitMs);
    // Deletes the entries of folder matching pattern (* and ? wildcards, no
    // case) with one attempt each. 0, 87 for an empty folder or a pattern that
    // is not one name component, or the first failure's error.
    static DWORD DeleteFileByPattern(const std::wstring& folder, const std::wstring& pattern);
    // Lists the processes holding a file open (DumpFileHandle, to the log) and
    // appends the same listing to a dated dump file "HandleDump-YYYYMMDD-
    // hhmmss-mmm" in the installation's Logs folder (UTC). The listing is an
    // in-process scan of the host's process table; no program is started.
    // Best effort; nothing is returned.
    static void DumpHandles(const std::wstring& path);
    // Appends the folders of the backup destination chain that root belongs
    // to (CoreFuncs' QxGetAllBackupDestinations: the folders linked through
    // their destination signatures), each ending in a backslash, in chain
    // order. 0; 0xFFFFFFFF for an empty chain; else the lookup's error (87 for
    // an empty root; a folder that is no backup destination has no chain).
    static DWORD GetAllBackupDestinations(const std::wstring& root, std::vector<std::wstring>& folders);
    // Tests: replaces the chain lookup (null restores the default).
    using PFN_GET_DESTINATIONS = DWORD (*)(const std::wstring& root, std::vector<std::wstring>& folders);
    static PFN_GET_DESTINATIONS SetGetAllBackupDestinationsForTesting(PFN_GET_DESTINATIONS fn);
};
