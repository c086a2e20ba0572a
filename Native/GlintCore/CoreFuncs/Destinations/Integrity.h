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

#include "CoreFuncsDestinations.h"
#include "Handle.h"
#include "WinTypes.h"

class CModuleLog;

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
