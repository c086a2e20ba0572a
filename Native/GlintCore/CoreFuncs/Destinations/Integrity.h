// Integrity lock files: while a backup, a catalog job or a merge changes a
// destination, the job keeps a small lock file open in it ("backup.lck" and
// "catalog.lck" in the destination root, "merge.lck" in every folder of the
// chain), so that a later look at the destination tells whether the newest
// session may be incomplete. The files are INI files (see the .cpp for the
// keys), written by the profile-string writer and then held until the job's
// end export, which removes them.
//
// Liveness. A held file carries a byte-range lock of its holder for the job's
// whole run; the lock goes with the holder's process, the file does not. So a
// file that is there and locked belongs to a job that is running, and a file
// that is there but not locked is the mark of a job that ended without its end
// export (killed, or the machine stopped): its newest session is unfinished.
// QxIntegrityLockState tells the three apart.
//
// Also the two rules by which a restore leaves out the system's own files and
// folders at the root of a volume.
#pragma once

#include <string>
#include <vector>

#include "Handle.h"
#include "WinTypes.h"

class CModuleLog;

inline constexpr const wchar_t* kBackupLockFileName = L"backup.lck";
inline constexpr const wchar_t* kCatalogLockFileName = L"catalog.lck";
inline constexpr const wchar_t* kMergeLockFileName = L"merge.lck";
inline constexpr const wchar_t* kBackupLockSig = L"ABCECBD0-9CA3-42e0-8AD4-4243877F0075";
inline constexpr const wchar_t* kMergeLockSig = L"05C7389F-AA3C-49f4-99BB-F7C6AFFBBA6C";

// The merge lock handed to a merge job: one handle per "merge.lck" held.
struct MERGE_LCK {
    std::vector<HANDLE> handles;
};

enum : DWORD {
    kIntegrityLockAbsent = 0,   // no file: no job of that kind is under way or unfinished
    kIntegrityLockHeld = 1,     // a running job holds it
    kIntegrityLockStale = 2,    // left by a job that never finished
};

// Writes and opens the lock files; logs through the export's module log.
class QxIntegrate {
public:
    explicit QxIntegrate(CModuleLog* log) : log_(log) {}

    // The session's index file, data folder and catalog folder below root.
    void GetSessInfoByName(const std::wstring& root, DWORD sessionNumber, std::vector<std::wstring>& list);
    DWORD WriteBakLck(const std::wstring& file, const std::vector<std::wstring>& list);
    DWORD WriteCatalogLck(const std::wstring& file, const std::vector<std::wstring>& list);
    DWORD BackupIntegrate(const std::wstring& root, DWORD sessionNumber, HANDLE* lock);
    DWORD CatalogIntegrate(const std::wstring& root, DWORD sessionNumber, HANDLE* lock);
    DWORD MergeIntegrate(const std::wstring& folder, HANDLE* lock);

private:
    DWORD WriteListLck(const wchar_t* fn, const std::wstring& file, const std::vector<std::wstring>& list);
    DWORD ListIntegrate(const wchar_t* fn, bool catalog, const std::wstring& root, DWORD sessionNumber, HANDLE* lock);
    CModuleLog* log_;
};

// Opens an integrity lock file that exists as the job's lock: 0 and a handle
// whose CloseHandle ends the lock and removes the file (unless another job
// holds it by then).
DWORD OpenIntegrityLock(const std::wstring& path, HANDLE* lock);

extern "C" {

// Writes "backup.lck" (or "catalog.lck") for the session and holds it. The
// lock handle, or null; the thread's last error is the result (0 on success,
// 87 for a missing destination).
HANDLE QxIntegrateBackupBegin(const wchar_t* root, DWORD sessionNumber);
// Ends the lock (the file goes) and sets *lock to null.
void QxIntegrateBackupEnd(HANDLE* lock);
HANDLE QxIntegrateCatalogBegin(const wchar_t* root, DWORD sessionNumber);
void QxIntegrateCatalogEnd(HANDLE* lock);
// Writes and holds "merge.lck" in every folder of the destination's chain. The
// merge lock (possibly holding no handle), or null; the last error is the
// result of the last folder tried.
MERGE_LCK* QxIntegrateMergeBegin(const wchar_t* root);
// Ends every lock of the merge lock and removes "merge.lck" from every folder
// of the chain; *mergeLock becomes null. Nothing when *mergeLock is null.
void QxIntegrateMergeEnd(MERGE_LCK** mergeLock, const wchar_t* root);

// Whether folder\fileName (fileName one of the lock file names) marks a running
// job, an unfinished one, or neither: 0 and the kIntegrityLock* state, 87 for a
// bad argument, or the file system's error.
DWORD QxIntegrityLockState(const wchar_t* folder, const wchar_t* fileName, DWORD* state);

// TRUE for "\ZQVolTrc.dat" and "\zqvoltrcsnapshot.dat" directly at the root of
// a volume (drive or volume GUID path), without case.
BOOL QxIsFileRestoreSkippedWithoutAddingCounter(const wchar_t* path);
// TRUE for "\System Volume Information", "\RECYCLER" and "\$Recycle.Bin"
// directly at the root of a volume, without case.
BOOL QxIsDirectoryRestoreSkippedWithoutAddingCounter(const wchar_t* path);

}  // extern "C"
