/*
 * Locks the files of sessions by turning a request into groups of files and taking one IQxLock for
 * each group. LckSess and LckSessWrap both lead to LockSessions, which has ExpandSessions build
 * the groups and LockGroups lock them in order; LckFile skips the expansion and locks a given file
 * list exclusively. The library locks collect in locks_, which UnLckSess unlocks and the
 * destructor releases. The traits of the concrete class steer the lock mode, the file order, the
 * clean-up and the reporting. Callers get an object from CreateIQxSessLck and end its life with
 * Release.
 */
#include "QxSessLck.h"

#include <algorithm>

#include "Errors.h"
#include "ExportGuard.h"
#include "Text.h"
#include "Time.h"

namespace sesskeeper {

namespace {

// The file inside a session's VStore folder that ExcludeBlockFiles takes out of the lock.
constexpr const wchar_t* kBlockFileName = L"block0000000002.ctf";

// Converts the library's fixed-size UTF-16 fields to strings; the array sizes go along as the
// limit for reading them. Of the locked files just the first is reported, and File stays empty
// when the library named none.
SessionLockHolder HolderOf(const LockHolder& h) {
    SessionLockHolder s;
    s.ProcessId = h.ProcessId;
    s.OP = static_cast<int32_t>(h.Operation);
    s.ErrorCode = 0;
    s.Domain = plat::FromU16Field(h.Domain, std::size(h.Domain));
    s.Computer = plat::FromU16Field(h.Computer, std::size(h.Computer));
    s.User = plat::FromU16Field(h.User, std::size(h.User));
    s.Desc = plat::FromU16Field(h.Description, std::size(h.Description));
    if (!h.Files.empty()) s.File = h.Files.front().Path;
    return s;
}

}  // namespace

// The paths carry no destination folder. Session 12 gives Index\S0000000012.idx,
// VStore\S0000000012 and Catalog\S0000000012. The cast is there because %d takes an int.
std::vector<std::wstring> StandardSessionPaths(DWORD session) {
    const int n = static_cast<int>(session);
    return {plat::Format(L"%s\\S%010d.idx", L"Index", n), plat::Format(L"%s\\S%010d", L"VStore", n),
            plat::Format(L"%s\\S%010d", L"Catalog", n)};
}

QxSessLckBase::QxSessLckBase(const Traits& traits, std::unique_ptr<CModuleLog> log)
    : traits_(traits), log_(std::move(log)) {}

// Releases the library locks whether or not UnLckSess ran before.
QxSessLckBase::~QxSessLckBase() {
    for (IQxLock* l : locks_) l->Release();
    locks_.clear();
}

// The object must have been made with new, as the factory does, and must not be touched after this
// call.
void QxSessLckBase::Release() { delete this; }

std::wstring QxSessLckBase::Fn(const wchar_t* operation) const {
    return std::wstring(traits_.className) + L"::" + operation;
}

// Fills what all groups of a request have in common; LockGroup sets Folder and Files for each
// group. The flag is shared here, while LckFile asks for an exclusive lock.
LockRequest QxSessLckBase::LibraryRequest(const SessionLockRequest& request) const {
    LockRequest r;
    r.Mode = traits_.mode;
    r.Flag = kLockShared;
    r.TimeoutMs = request.TimeoutMs;
    r.Param = 0;
    r.Description = request.Description;
    return r;
}

// With prependsPaths the entries end up in reverse order, but the paths inside an entry keep
// theirs. Entries {a, b} and {c} give c, a, b with it and a, b, c without.
std::vector<std::wstring> QxSessLckBase::GroupFiles(const SessionFileGroup& group) const {
    std::vector<std::wstring> files;
    for (const SessionFileEntry& e : group.Entries) {
        if (traits_.prependsPaths)
            files.insert(files.begin(), e.Paths.begin(), e.Paths.end());
        else
            files.insert(files.end(), e.Paths.begin(), e.Paths.end());
    }
    return files;
}

// The pointer handed out is borrowed: locks_ owns the lock, and the caller must not release it.
DWORD QxSessLckBase::NewLibraryLock(IQxLock** lock) {
    *lock = nullptr;
    IQxLock* created = nullptr;
    DWORD rc = CreateIQxLock(&created);
    // A success code without an object would leave a null pointer in locks_, so it is turned into
    // an error.
    if (rc == ERROR_SUCCESS && !created) rc = ERROR_NOT_ENOUGH_MEMORY;
    if (rc) return rc;
    // Recorded before anyone calls Lock, so a lock whose Lock fails is still released by the
    // destructor.
    locks_.push_back(created);
    *lock = created;
    return ERROR_SUCCESS;
}

// The two parts aren't exclusive. ERROR_LOCK_FAILED lists the holders only; another code logs the
// "unexpected error" line, and with holdersOnAnyError the holders as well.
void QxSessLckBase::ReportRefusal(const wchar_t* fn, DWORD code, const std::wstring& folder,
                                  std::vector<LockHolder>& refused, std::vector<SessionLockHolder>& holders) {
    if (code == ERROR_LOCK_FAILED || traits_.holdersOnAnyError) {
        for (const LockHolder& h : refused) {
            SessionLockHolder s = HolderOf(h);
            log_->Log(kLogError, code,
                      traits_.holdersOnAnyError ? L"%s: Cannot lock session[%s] under[%s]"
                                                : L"%s: Cannot lock session[%s] under [%s]",
                      fn, s.File.c_str(), folder.c_str());
            holders.push_back(std::move(s));
        }
    }
    if (code != ERROR_LOCK_FAILED)
        log_->Log(kLogError, code, L"%s: unexpected error occurs when try to lock sessions under[%s]", fn,
                  folder.c_str());
}

// Works on a lock that is already held. Failures here are logged and not returned, so they don't
// undo the lock.
void QxSessLckBase::ExcludeBlockFiles(const wchar_t* fn, IQxLock* lock, const SessionFileGroup& group) {
    DWORD rc = lock->AcquireMutex(group);
    // Without the mutex the exclusions are still tried; rc is kept to decide about the release at
    // the end.
    if (rc) log_->Log(kLogError, rc, L"%s: Fail to get mutex for[%s] before exclude files", fn, group.Folder.c_str());
    for (const SessionFileEntry& e : group.Entries) {
        LockExclusion x;
        x.Kind = 0;
        x.Count = 1;
        // Session 7 gives VStore\S0000000007\block0000000002.ctf, relative to the group's folder
        // as in StandardSessionPaths.
        x.Path = plat::Format(L"VStore\\S%010d\\%s", static_cast<int>(e.SessionNumber), kBlockFileName);
        const DWORD ex = lock->Exclude(x);
        if (ex)
            log_->Log(kLogError, ex, L"%s: Fail to exclude [%s] under [%s]", fn, x.Path.c_str(), group.Folder.c_str());
        else
            log_->Log(kLogVerbose, 0, L"%s: Succeed to exclude [%s] under [%s]", fn, x.Path.c_str(),
                      group.Folder.c_str());
    }
    // Released only when it was obtained above.
    if (rc == ERROR_SUCCESS) lock->ReleaseMutex();
}

// created tells the caller which step failed. When it is false, no lock was made and the error is
// already logged here; when it is true, the code comes from Lock and the caller has to report it.
DWORD QxSessLckBase::LockGroup(const wchar_t* fn, LockRequest& lr, const SessionFileGroup& group, IQxLock** lock,
                               std::vector<LockHolder>& refused, bool* created) {
    // lr is reused from group to group, so both fields must be overwritten each time.
    lr.Folder = group.Folder;
    lr.Files = GroupFiles(group);
    *created = false;
    DWORD rc = NewLibraryLock(lock);
    if (rc) {
        if (traits_.prependsPaths)
            log_->Log(kLogError, rc, L"%s: Fail to create lock for dest[%s]", fn, destination_.c_str());
        else
            log_->Log(kLogError, rc, L"%s: Fail to CreateIQxLock", fn);
        return rc;
    }
    *created = true;
    return (*lock)->Lock(lr, refused);
}

// Stops at the first group that fails. If the second of three is refused, the first is unlocked
// and the third is never tried.
DWORD QxSessLckBase::LockGroups(const wchar_t* fn, const SessionLockRequest& request,
                                const std::vector<SessionFileGroup>& groups, std::vector<SessionLockHolder>& holders) {
    LockRequest lr = LibraryRequest(request);
    for (const SessionFileGroup& group : groups) {
        IQxLock* lock = nullptr;
        std::vector<LockHolder> refused;
        bool created = false;
        const DWORD rc = LockGroup(fn, lr, group, &lock, refused, &created);
        if (rc && !created) {
            // Without this trait, the groups locked before the failure stay locked until UnLckSess
            // is called.
            if (traits_.unlocksOnCreateFail) UnLckSess();
            return rc;
        }
        if (rc) {
            // Unlocks everything in locks_, including locks from earlier calls on this object.
            // refused is a local list, so the report that follows still has its data.
            UnLckSess();
            ReportRefusal(fn, rc, group.Folder, refused, holders);
            return rc;
        }
        // Reached only once the group's lock is held.
        if (traits_.leavesBlockOpen) ExcludeBlockFiles(fn, lock, group);
    }
    return ERROR_SUCCESS;
}

DWORD QxSessLckBase::LockSessions(const std::wstring& fn, const SessionLockRequest& request,
                                  std::vector<SessionLockHolder>* holders) {
    // Stands in when the caller passes no holders, so the steps below can write to out without a
    // null test.
    std::vector<SessionLockHolder> discarded;
    std::vector<SessionLockHolder>& out = holders ? *holders : discarded;
    // Stored before the locking starts because LockGroup names it in its log line.
    destination_ = request.Destination;
    std::vector<SessionFileGroup> groups;
    const DWORD rc = ExpandSessions(fn.c_str(), request, groups, out);
    if (rc) return rc;
    return LockGroups(fn.c_str(), request, groups, out);
}

DWORD QxSessLckBase::LckSess(const SessionLockRequest* request, std::vector<SessionLockHolder>* holders) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        const std::wstring fn = Fn(L"LckSess");
        if (!request) {
            log_->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input parameter is null", fn.c_str());
            return ERROR_INVALID_PARAMETER;
        }
        return LockSessions(fn, *request, holders);
    });
}

// Builds a SessionLockRequest from plain arguments. Fields not set here, such as TimeoutMs, keep
// their defaults, and the method comes from WrapMethod because the caller has no argument for it.
DWORD QxSessLckBase::LckSessWrap(const wchar_t* destination, const wchar_t* description, const DWORD* sessions,
                                 DWORD count, std::vector<SessionLockHolder>* holders) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        const std::wstring fn = Fn(L"LckSessWrap");
        if (!destination || !description || !sessions) {
            log_->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input parameter is null", fn.c_str());
            return ERROR_INVALID_PARAMETER;
        }
        SessionLockRequest request;
        request.Method = WrapMethod();
        request.Destination = destination;
        request.Description = description;
        // Copies the numbers, so the caller's array is needed only during the call. A count of 0
        // gives an empty list, yet sessions must not be null even then.
        request.SessionNumbers.assign(sessions, sessions + count);
        return LockSessions(fn, request, holders);
    });
}

DWORD QxSessLckBase::LckFile(const FileLockRequest* request, std::vector<SessionLockHolder>* holders) {
    // A class that doesn't lock files reports success without a lock, even for a null request.
    if (!traits_.locksFiles) return ERROR_SUCCESS;
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        const std::wstring fn = Fn(L"LckFile");
        if (!request) {
            log_->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input param is null", fn.c_str());
            return ERROR_INVALID_PARAMETER;
        }
        std::vector<SessionLockHolder> discarded;
        std::vector<SessionLockHolder>& out = holders ? *holders : discarded;
        IQxLock* lock = nullptr;
        DWORD rc = NewLibraryLock(&lock);
        if (rc) {
            log_->Log(kLogError, rc, L"%s: Cannot create IQxLock", fn.c_str());
            return rc;
        }
        LockRequest lr;
        // The mode is fixed to the catalog type, whatever traits_.mode says.
        lr.Mode = static_cast<uint32_t>(kSessLockCatalog);
        lr.Flag = kLockExclusive;
        lr.TimeoutMs = request->TimeoutMs;
        lr.Param = request->Param;
        lr.Folder = request->Folder;
        lr.Description = request->Description;
        lr.Files = request->Files;
        std::vector<LockHolder> refused;
        rc = lock->Lock(lr, refused);
        if (rc) {
            // A refused file lock also unlocks the session locks this object took earlier, since
            // they share locks_.
            UnLckSess();
            ReportRefusal(fn.c_str(), rc, request->Folder, refused, out);
        }
        return rc;
    });
}

DWORD QxSessLckBase::ExcludeLckFile(const wchar_t* key, const std::wstring& file) { return ERROR_SUCCESS; }

// The locks stay in locks_ after being unlocked, because the destructor still has to release them.
// What Unlock returns is ignored, and the result is ERROR_SUCCESS in every case.
DWORD QxSessLckBase::UnLckSess() {
    for (IQxLock* l : locks_) l->Unlock();
    return ERROR_SUCCESS;
}

// ---- The factory -----------------------------------------------------------------

namespace {

// Gives names for the log line of LockNotMade. Its cases must match the switch in
// CreateIQxSessLck, so that the log names the class that was asked for.
const wchar_t* ClassNameOf(int32_t type) {
    switch (type) {
        case kSessLockBackup:
            return L"QxBakSessLck";
        case kSessLockMerge:
            return L"QxMergeSessLck";
        case kSessLockCatalog:
            return L"QxCatalogSessLck";
        case kSessLockOffCopy:
            return L"QxOfCpySessLck";
        case kSessLockArchive:
            return L"QxArchiveLck";
        default:
            return L"QxRestSessLck";
    }
}

// A lock that could not be made: its line in the log, and the code.
DWORD LockNotMade(int32_t type) noexcept {
    // The function is noexcept, and making the log or its line may itself throw when memory is
    // short. Swallowing that keeps the process alive and still returns the code.
    try {
        CModuleLog log(L"SessionKeeper");
        log.Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: Cannot create %s", L"CreateIQxSessLck", ClassNameOf(type));
    } catch (...) {
    }
    return ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace

}  // namespace sesskeeper

extern "C" DWORD CreateIQxSessLck(int32_t type, IQxSessLck** lock) {
    return plat::GuardExport(
        plat::kSilentExports, [&](const plat::ExportEscape&) { return sesskeeper::LockNotMade(type); },
        [&]() -> DWORD {
            using namespace sesskeeper;
            if (!lock) return ERROR_INVALID_PARAMETER;
            *lock = nullptr;
            // A type outside the range is no error: the call succeeds and leaves *lock null, so
            // callers must test the pointer as well as the code.
            if (type < kSessLockBackup || type > kSessLockRestore10) return ERROR_SUCCESS;
            switch (type) {
                case kSessLockBackup:
                    *lock = new QxBakSessLck();
                    break;
                case kSessLockMerge:
                    *lock = new QxMergeSessLck();
                    break;
                case kSessLockCatalog:
                    *lock = new QxCatalogSessLck();
                    break;
                case kSessLockOffCopy:
                    *lock = new QxOfCpySessLck();
                    break;
                case kSessLockArchive:
                    *lock = new QxArchiveLck();
                    break;
                // The remaining types within the range share one class, which is given the type to
                // tell them apart.
                default:
                    *lock = new QxRestSessLck(type);
                    break;
            }
            return ERROR_SUCCESS;
        });
}
