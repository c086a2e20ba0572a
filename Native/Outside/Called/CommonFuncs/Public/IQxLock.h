// The file-set locks of the lock library (libCommonFuncs.so).
//
// A lock covers a set of files and folders named relative to one folder (for
// the session locks: one folder of a backup destination chain). Jobs of any
// process on any host that reaches the folder see each other's locks: every
// lock is a record file in the folder's lock folder, and the record counts
// only while its holder keeps an OS lock on it, so a holder that ends or dies
// releases its locks without anybody's help.
//
// On the folder:
//   <folder>\QxLock\Folder.mtx     the folder mutex (an exclusive byte-range
//                                   lock on it; the file itself stays)
//   <folder>\QxLock\L<32 hex>.lck  one record per lock (LockRecord.h); its
//                                   path without ".lck" is the lock's name
//
// Who excludes whom. Two locks conflict when one names a path that equals a
// path of the other or lies inside it (or the other way round), comparing
// names without case, and their kinds clash:
//   Flag 0 (kLockShared)     readers: exclude only exclusive locks;
//   Flag 1 (kLockExclusive)  writers: exclude every other lock on their paths;
//   Flag 2 (kLockKept)       a shared lock that outlives its holder: neither
//                            Unlock, Release nor the holder's death ends it;
//                            only a lock that takes it over (HoldLock) and
//                            then unlocks does;
//   Flag 3 (kLockRelease)    a shared lock that also finds the kept locks on
//                            its paths (they conflict with it), so that their
//                            names can be handed to HoldLock.
// A path that a holder excluded from its lock (Exclude) is not held by it:
// a lock that names that path or something inside it does not clash there.
// The request's Mode is the kind of job that asks; it is recorded and
// reported to others as the holder's operation, and decides nothing.
//
// Objects are used by one thread at a time (REQUIRES: external
// synchronization); distinct objects are independent, also in one process:
// two objects of one process exclude each other like two processes do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

#pragma GCC visibility push(default)

// Kinds of lock (LockRequest::Flag).
constexpr uint32_t kLockShared = 0;
constexpr uint32_t kLockExclusive = 1;
constexpr uint32_t kLockKept = 2;
constexpr uint32_t kLockRelease = 3;

// What Lock is asked to hold.
struct LockRequest {
    uint32_t Mode = 0;       // the asking job's kind, reported to others as the holder's operation
    uint32_t TimeoutMs = 0;  // how long Lock waits for conflicting holders to go (0: one look)
    uint32_t Param = 0;      // recorded with the lock; means nothing to the library
    uint32_t Flag = kLockShared;
    std::wstring Folder;              // the folder the files are relative to
    std::wstring Description;         // the asking job, as others are told
    std::vector<std::wstring> Files;  // relative to Folder, no leading separator, no ".."
};

// A path taken out of a held lock (IQxLock::Exclude). The two numbers are 0
// and 1 as the callers fill them; they are kept with the path.
struct LockExclusion {
    uint32_t Kind = 0;
    uint32_t Count = 1;
    std::wstring Path;  // relative to the lock's folder
};

// One file of a holder's lock.
struct LockedFile {
    uint64_t Reserved = 0;
    std::wstring Path;  // relative to the lock's folder
};

// The fixed part of a holder record: texts are UTF-16, NUL-terminated
// within their fields (longer texts are cut).
struct LockHolderFixed {
    uint32_t Operation;          // the holder's LockRequest::Mode
    uint32_t Flag;               // the holder's LockRequest::Flag
    uint32_t ProcessId;          // on the holder's computer
    uint32_t Param;              // the holder's LockRequest::Param
    char16_t Domain[64];         // of the holder's account
    char16_t Computer[64];       // where the holder runs
    char16_t User[256];          // the holder's account
    char16_t Description[2048];  // the holder's LockRequest::Description
};
static_assert(sizeof(LockHolderFixed) == 4880);
static_assert(offsetof(LockHolderFixed, Operation) == 0);
static_assert(offsetof(LockHolderFixed, ProcessId) == 8);
static_assert(offsetof(LockHolderFixed, Domain) == 16);
static_assert(offsetof(LockHolderFixed, Computer) == 144);
static_assert(offsetof(LockHolderFixed, User) == 272);
static_assert(offsetof(LockHolderFixed, Description) == 784);

// One holder whose lock conflicts with a request (IQxLock::Lock fills them).
struct LockHolder : LockHolderFixed {
    LockHolder() : LockHolderFixed{} {}
    std::wstring LockName;          // the name HoldLock takes: <folder>\QxLock\L<32 hex>
    std::vector<LockedFile> Files;  // what the holder holds, exclusions left out
};

// The files of some sessions under one folder, as the session lock manager
// groups them (the argument of AcquireMutex).
struct SessionFileEntry {
    uint32_t SessionNumber = 0;
    std::vector<std::wstring> Paths;  // relative to the group's Folder
};
struct SessionFileGroup {
    std::wstring Folder;  // no trailing separator
    std::vector<SessionFileEntry> Entries;
};

// One file-set lock. Slots in this order.
class IQxLock {
public:
    // Unlocks (a kept lock stays) and deletes the object.
    virtual void Release() = 0;
    // Locks request.Files under request.Folder. 0 when held; ERROR_LOCK_FAILED
    // (167) when others still hold conflicting locks after TimeoutMs, with one
    // record per such holder appended to holders; ERROR_BUSY when this object
    // holds a lock already; 87 for an empty folder, no files or a file name
    // that is not a relative path inside the folder; ERROR_TIMEOUT when the
    // folder mutex stays taken for 30 s; or the files layer's error.
    virtual DWORD Lock(const LockRequest& request, std::vector<LockHolder>& holders) = 0;
    // Takes over the lock named lockName (LockHolder::LockName), so that this
    // object's Unlock ends it. Only a lock of this very process or one whose
    // holder has ended (a kept lock, or a record its dead holder left) is
    // taken over: a live holder's gives ERROR_LOCK_VIOLATION, and nothing
    // changes. mode is the adopter's kind of job (3 for a release). 0;
    // ERROR_FILE_NOT_FOUND when there is no such lock; 87 for a name that is
    // not a lock name; ERROR_TIMEOUT as for Lock; or the files layer's error.
    virtual DWORD HoldLock(const std::wstring& lockName, DWORD mode) = 0;
    // Ends what this object holds: its own lock (a kept one stays recorded)
    // and the locks it took over. 0 (also when nothing is held).
    virtual DWORD Unlock() = 0;
    // Takes exclusion.Path out of the held lock. 0; ERROR_NOT_LOCKED (158)
    // when nothing is held; 87 for a path that is not relative; or the files
    // layer's error (the lock is then unchanged).
    virtual DWORD Exclude(const LockExclusion& exclusion) = 0;
    // Non-zero when key names the folder of this object's lock (compared
    // without case and trailing separator; null is nobody's key).
    virtual BOOL IsLockOf(const wchar_t* key) = 0;
    // Takes the folder mutex of group.Folder, waiting up to 30 s (then
    // ERROR_TIMEOUT). While it is held, no lock of that folder is taken,
    // changed or checked by anybody else. ERROR_BUSY when this object holds
    // a folder mutex already.
    virtual DWORD AcquireMutex(const SessionFileGroup& group) = 0;
    // Gives the folder mutex back; ERROR_NOT_OWNER when this object holds none.
    virtual DWORD ReleaseMutex() = 0;

protected:
    virtual ~IQxLock() = default;
};

extern "C" {

// 0 and a new lock object in *out (null first); 87 for a null out; 8 when
// memory runs out.
DWORD CreateIQxLock(IQxLock** out);

}  // extern "C"

#pragma GCC visibility pop
