// The session lock manager (libSessionKeeper.so): the session locks that jobs
// take on the sessions they use, each destination folder's record of its full
// sessions ("SessCfg.ses"), and two questions about session catalogs.
//
// Session locks. A job asks CreateIQxSessLck for a lock object of its kind,
// fills a SessionLockRequest and calls LckSess once; it keeps the object while
// it works, then calls UnLckSess and Release (after a failed LckSess, only
// Release). The object turns the session numbers into the files and folders of
// those sessions on every folder of the destination chain and locks them with
// the lock library (IQxLock.h), one lock per folder. Locks are seen by every
// process on every host that reaches the destination; a holder that ends or
// dies gives its locks back. Who keeps whom out:
//   - merge locks (kSessLockMerge) are exclusive: a merge waits for every other
//     lock on its sessions, and every other lock waits for the merge;
//   - all other kinds are shared among themselves (a backup, restores,
//     catalogs, copies and archives of one session run side by side);
//   - a catalog lock that names session 0 and LckFile lock exclusively;
//   - the archive lock is kept: it stays after its job ends, keeping merges
//     out, until the archive lock's release mode (Method kSessLockRelease)
//     takes it over and ends it. The release mode ends only archive locks
//     whose holder has ended or that this very process holds; a running job's
//     lock is never taken from it.
// A refused lock answers 167 (ERROR_LOCK_FAILED) and appends one
// SessionLockHolder per holder that keeps it out.
//
// Every call of an object is made by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "WinTypes.h"

// What this header declares is the library's boundary: exported.
#pragma GCC visibility push(default)

// Lock kinds (the factory's type argument).
constexpr int32_t kSessLockBackup = 1;   // the sessions a new incremental session N depends on
constexpr int32_t kSessLockMerge = 2;    // the named sessions, also those a purge has set aside
constexpr int32_t kSessLockCatalog = 3;  // a session and those it depends on; with 0 in the list, each listed one
constexpr int32_t kSessLockRestore = 4;  // 4, 5, 8, 9, 10: a recovery point and those it depends on
constexpr int32_t kSessLockRestore5 = 5;
constexpr int32_t kSessLockOffCopy = 6;  // listed sessions; with 0 in the list, the newest back to its full one
constexpr int32_t kSessLockArchive = 7;  // each listed session, kept after the job ends
constexpr int32_t kSessLockRestore8 = 8;
constexpr int32_t kSessLockRestore9 = 9;
constexpr int32_t kSessLockRestore10 = 10;  // as 4, but "block0000000002.ctf" stays locked

// SessionLockRequest::Method of an archive lock that releases the kept
// archive locks of its sessions instead of taking one.
constexpr uint32_t kSessLockRelease = 0xFFFFFFFFu;

// What LckSess is to lock.
struct SessionLockRequest {
    uint32_t TimeoutMs = 0;  // how long to wait for other holders; the pause between retries is TimeoutMs/10 + 1 ms
    uint32_t Param = 0;      // the archive lock hands it to the lock library
    uint32_t Method = 0;     // backup: 0 a full backup (nothing to lock); archive: kSessLockRelease
    int32_t Reserved = 0;
    std::wstring Destination;  // any folder of the destination chain
    std::wstring Description;  // the job, as other jobs are told
    std::vector<uint32_t> SessionNumbers;
};

// What LckFile is to lock: files relative to Folder, exclusively.
struct FileLockRequest {
    uint32_t TimeoutMs = 0;
    uint32_t Param = 0;
    uint32_t Reserved1 = 0;
    uint32_t Reserved2 = 0;
    std::wstring Folder;
    std::wstring Description;
    std::vector<std::wstring> Files;
};

// One holder that keeps a lock out (or, with ProcessId 0 and ErrorCode set, a
// destination folder that could not be read: File names it).
struct SessionLockHolder {
    uint32_t ProcessId = 0;
    int32_t OP = 0;  // the holder's lock kind
    uint32_t ErrorCode = 0;
    std::wstring Domain;
    std::wstring Computer;
    std::wstring User;
    std::wstring Desc;
    std::wstring File;  // the first file the holder holds
};

// A session lock object. Slots in this order.
class IQxSessLck {
public:
    // Gives back every lock the object holds (a kept archive lock stays) and
    // deletes the object.
    virtual void Release() = 0;
    // Locks the request's sessions. 0 when locked (also when there was
    // nothing to lock); 167 with the holders appended; 87 for a null request;
    // 1168, 2 (a session under merge), 10 or another code when the sessions'
    // files could not be found. holders may be null. After a failure nothing
    // of this call stays locked, except that a lock library object that could
    // not be created leaves earlier folders locked until UnLckSess or Release.
    virtual DWORD LckSess(const SessionLockRequest* request, std::vector<SessionLockHolder>* holders) = 0;
    // Locks files under a folder exclusively (catalog and offline-copy locks;
    // the others answer 0 and lock nothing). 0, 167 with holders, 87.
    virtual DWORD LckFile(const FileLockRequest* request, std::vector<SessionLockHolder>* holders) = 0;
    // Takes file (relative to the folder) out of the lock held on the folder
    // key (offline-copy lock; the others answer 0). 0; 2 when no lock is
    // held on that folder; or the lock library's code.
    virtual DWORD ExcludeLckFile(const wchar_t* key, const std::wstring& file) = 0;
    // Gives back every lock the object holds; 0.
    virtual DWORD UnLckSess() = 0;
    // LckSess with a request of these fields (TimeoutMs, Param and Method 0;
    // a backup lock locks as for an incremental backup). 87 when destination,
    // description or sessions is null.
    virtual DWORD LckSessWrap(const wchar_t* destination, const wchar_t* description, const DWORD* sessions,
                              DWORD count, std::vector<SessionLockHolder>* holders) = 0;

protected:
    virtual ~IQxSessLck() = default;
};

// Catalog state of a sub-session.
constexpr uint32_t kCatalogStateNone = 0;  // no catalog, or its making failed
constexpr uint32_t kCatalogStatePresent = 1;
constexpr uint32_t kCatalogStateDisabled = 2;

struct CatalogInfo {
    uint32_t SubSessNo;
    uint32_t CatalogState;
    uint32_t DbCatalogCreated;  // 1 when a database catalog of an "Application" sub-session was made
};
static_assert(sizeof(CatalogInfo) == 12);

struct CatalogInfoEx {
    uint32_t SubSessNo = 0;
    uint32_t CatalogState = 0;
    std::map<std::wstring, uint32_t> DbCatalogs;  // database caption -> created (0 or 1)
};

extern "C" {

// ---- Session locks ----------------------------------------------------------

// 0 and a new lock object of the kind in *lock; 8 without memory. A kind
// outside 1 to 10 gives 0 and leaves *lock null: test the pointer too.
DWORD CreateIQxSessLck(int32_t type, IQxSessLck** lock);

// ---- Full sessions of a destination folder ("SessCfg.ses") ------------------
// Each folder of a destination chain lists the full sessions it holds, with
// their state (1 full, 0 under merge). A folder without the file (or with a
// cut one) gets it rebuilt from its sessions by the first call that reads it.
// Calls of several processes are serialised by the lock file "SessCfgLck";
// one that cannot get it in about half a second answers 32.

// Records session N as full in folder's file. 0 (also when N is listed).
DWORD QxAddFullSessCfg(const std::wstring& folder, DWORD session);
// Marks N as under merge in the file of the chain folder that holds N.
// 0, 1168 when N is not found.
DWORD QxMarkFullSessAsMerge(const std::wstring& folder, DWORD session);
// Records N as full in the chain folder that holds N and removes N-1's entry
// when that entry is under merge or session N-1 is gone. 0, or the code of a
// failed write.
DWORD QxMarkSessAsFull(const std::wstring& folder, DWORD session);
// Appends the listed sessions in file order (newest first); those under merge
// only when all is non-zero. 0, 259 when none is listed.
DWORD QxGetFullSessCfg(const std::wstring& folder, std::vector<uint32_t>& sessions, int32_t all);
// Removes N's entry from folder's file. 0 (also when N is not listed).
DWORD QxRmvFullSessCfg(const std::wstring& folder, DWORD session);
// The full session on which session N depends, over the whole chain. 0;
// 0x80070057 for a null folder or out pointer; 1168 when there is none.
DWORD QxGetFullSess4Inc(DWORD* full, DWORD session, const wchar_t* folder);

// ---- Catalogs -----------------------------------------------------------------

// The catalog state of each sub-session of session N (appended). 0, or the
// code of a session that cannot be found or read.
DWORD QxCheckCatalogExist(const std::wstring& folder, DWORD session, std::vector<CatalogInfo>& items);
DWORD QxCheckCatalogExistEx(const std::wstring& folder, DWORD session, std::vector<CatalogInfoEx>& items);
// The same into a caller's array: *count holds the array's capacity in
// items on entry and the number of items on return. With a null array only
// the number is given. 234 (ERROR_MORE_DATA) when the array is too small
// (nothing written; *count tells what is needed); 87 for a null folder or count.
DWORD QxCheckCatalogExistWrap(const wchar_t* folder, DWORD session, CatalogInfo* items, DWORD* count);
// The newest session of folder whose sub-sessions all carry a catalog. 0,
// 1168 when there is none; 87 for a null out pointer.
DWORD QxGetLastValidSessFromDest(const std::wstring& folder, DWORD* session);

}  // extern "C"

#pragma GCC visibility pop

// The exports' types, for callers that load the library at run time.
using PFN_CreateIQxSessLck = decltype(&CreateIQxSessLck);
using PFN_QxAddFullSessCfg = decltype(&QxAddFullSessCfg);
using PFN_QxGetFullSess4Inc = decltype(&QxGetFullSess4Inc);
using PFN_QxCheckCatalogExist = decltype(&QxCheckCatalogExist);
using PFN_QxCheckCatalogExistEx = decltype(&QxCheckCatalogExistEx);
