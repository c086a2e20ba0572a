/*
 * Grants file-set locks by keeping one OS-locked record file per lock in the folder's lock folder.
 * Lock checks its arguments, then under the folder mutex scans the other records and writes its
 * own only when none conflicts; otherwise it sleeps and looks again until its deadline. HoldLock
 * adopts an existing record, Exclude replaces the object's own record with a changed one, and
 * Unlock deletes what is held, except an own kept record. An object's state is its open record,
 * the records it adopted and, between AcquireMutex and ReleaseMutex, a folder mutex that
 * UnderMutex reuses.
 */
#include "QxLock.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <new>

#include "Crypto.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Handle.h"
#include "Process.h"
#include "SystemInfo.h"
#include "Text.h"
#include "Time.h"
#include "Token.h"

namespace commonfuncs {

namespace {

constexpr const wchar_t* kLockFolderName = L"QxLock";
constexpr const wchar_t* kMutexFileName = L"Folder.mtx";
constexpr const wchar_t* kRecordExt = L".lck";
constexpr const wchar_t* kTempExt = L".tmp";
constexpr size_t kStemLength = 33;  // "L" and 32 hex digits
// How long the folder mutex is waited for; holders keep it for a few file
// operations only.
constexpr DWORD kMutexWaitMs = 30000;
// Pauses between looks: from the first to the last, doubling.
constexpr DWORD kFirstPauseMs = 2;
// The pauses run 2, 4, 8, 16, 32, 64, 100, 100 and so on.
constexpr DWORD kLastPauseMs = 100;

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// Stops at one character, so a folder that is a lone separator stays as it is.
std::wstring TrimFolder(std::wstring folder) {
    while (folder.size() > 1 && IsSep(folder.back())) folder.pop_back();
    return folder;
}

std::wstring LockFolderOf(const std::wstring& folder) { return plat::JoinPath(folder, kLockFolderName); }

// A relative path in the form paths are compared in: upper case, one
// backslash between components, no empty or "." components.
std::wstring ComparablePath(const std::wstring& path) {
    // "a//b\.\C/" becomes "A\B\C", and "." becomes an empty string, which Lock and Exclude refuse.
    std::wstring out, part;
    // The extra turn at i == path.size() closes the last component, which no separator follows.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || IsSep(path[i])) {
            if (!part.empty() && part != L".") {
                if (!out.empty()) out += L'\\';
                out += part;
            }
            part.clear();
        } else {
            part += path[i];
        }
    }
    return plat::ToUpper(out);
}

// True when a equals b or lies inside it (both comparable).
bool Inside(const std::wstring& a, const std::wstring& b) {
    // The separator check keeps siblings apart: "DIR10" starts with "DIR1" but does not lie inside
    // it, while "DIR1\F" does.
    return a == b || (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == L'\\');
}

// Both the path and the exclusions must already be in comparable form.
bool IsExcluded(const std::wstring& path, const std::vector<std::wstring>& exclusions) {
    return std::any_of(exclusions.begin(), exclusions.end(), [&](const std::wstring& e) { return Inside(path, e); });
}

std::vector<std::wstring> ComparableExclusions(const LockRecord& r) {
    std::vector<std::wstring> out;
    for (const LockExclusion& e : r.Exclusions) out.push_back(ComparablePath(e.Path));
    return out;
}

// Not symmetric: a release request clashes with a kept lock that is held, but a kept request does
// not clash with a held release lock.
bool Clashes(uint32_t wantFlag, uint32_t heldFlag) {
    return wantFlag == kLockExclusive || heldFlag == kLockExclusive ||
           (wantFlag == kLockRelease && heldFlag == kLockKept);
}

// True when want and held clash on some path (see IQxLock.h).
bool Conflicts(const LockRecord& want, const LockRecord& held) {
    if (!Clashes(want.Flag, held.Flag)) return false;
    // Only the held side can have exclusions, since a request has not been granted yet.
    const std::vector<std::wstring> excluded = ComparableExclusions(held);
    for (const std::wstring& w : want.Files) {
        const std::wstring a = ComparablePath(w);
        // Example: held "A" with "A\B" excluded. A request for "A\B\F" meets it at "A\B\F", which
        // is excluded, so there is no clash; a request for "A" meets it at "A" and clashes,
        // because the rest of "A" is still held.
        for (const std::wstring& h : held.Files) {
            const std::wstring b = ComparablePath(h);
            // Where they meet is the deeper of the two paths.
            if (Inside(a, b) ? !IsExcluded(a, excluded) : Inside(b, a) && !IsExcluded(b, excluded)) return true;
        }
    }
    return false;
}

// Files in the lock folder with other names, the mutex file among them, are left alone because of
// this check.
bool IsLockStem(const std::wstring& stem) {
    if (stem.size() != kStemLength || stem[0] != L'L') return false;
    return std::all_of(stem.begin() + 1, stem.end(), [](wchar_t c) {
        return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f');
    });
}

std::wstring NewStem() {
    unsigned char bytes[16] = {};
    if (!plat::RandomBytes(bytes, sizeof bytes)) {
        // No random source: the time, the process and a counter still make
        // the name unique on this host.
        static std::atomic<unsigned> counter{0};
        const uint64_t t = ::GetTickCount64();
        const uint32_t pid = ::GetCurrentProcessId(), n = ++counter;
        // The fallback fills the same 16 bytes: 8 of time, 4 of process id and 4 of counter.
        std::memcpy(bytes, &t, 8);
        std::memcpy(bytes + 8, &pid, 4);
        std::memcpy(bytes + 12, &n, 4);
    }
    std::wstring stem = L"L";
    // Two digits per byte, with the leading zero kept, give the 33 characters that IsLockStem
    // demands.
    for (unsigned char b : bytes) stem += plat::Format(L"%02X", b);
    return stem;
}

// Writes text into a fixed field, cut to fit.
void PutField(const std::wstring& text, char16_t* field, size_t capacity) {
    // Leaves room for the terminator. A wchar_t can need two UTF-16 units, so 63 characters may
    // still be too long for a field of 64; the loop then drops characters from the end until the
    // text fits.
    std::wstring cut = text.substr(0, capacity - 1);
    while (!plat::ToU16Field(cut, field, capacity)) cut.pop_back();
}

LockHolder HolderOf(const std::wstring& recordPath, const LockRecord& r) {
    LockHolder h;
    h.Operation = r.Mode;
    h.Flag = r.Flag;
    h.ProcessId = r.ProcessId;
    h.Param = r.Param;
    PutField(r.Domain, h.Domain, std::size(h.Domain));
    PutField(r.Computer, h.Computer, std::size(h.Computer));
    PutField(r.User, h.User, std::size(h.User));
    PutField(r.Description, h.Description, std::size(h.Description));
    // HoldLock appends the extension again to find the record.
    h.LockName = recordPath.substr(0, recordPath.size() - std::wcslen(kRecordExt));
    const std::vector<std::wstring> excluded = ComparableExclusions(r);
    // Only files that are excluded themselves, or lie inside an exclusion, are left out. A folder
    // with an exclusion somewhere below it is still listed.
    for (const std::wstring& f : r.Files)
        if (!IsExcluded(ComparablePath(f), excluded)) h.Files.push_back(LockedFile{0, f});
    return h;
}

DWORD ReadRecordFile(plat::IFile& file, LockRecord* record) {
    uint64_t size = 0;
    DWORD rc = file.GetSize(&size);
    if (rc) return rc;
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > kMaxLockRecordSize) return ERROR_INVALID_DATA;
    std::string bytes(static_cast<size_t>(size), '\0');
    rc = plat::ReadExact(file, 0, bytes.data(), bytes.size());
    // The file ended before the size it had just reported, so its record is not whole.
    if (rc) return rc == ERROR_HANDLE_EOF ? ERROR_INVALID_DATA : rc;
    return DecodeLockRecord(bytes, record);
}

DWORD OpenShared(const std::wstring& path, bool write, std::unique_ptr<plat::IFile>* file) {
    plat::OpenMode mode;
    mode.read = true;
    mode.write = write;
    // Full sharing lets the holder delete or replace its record while others have it open.
    mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    return plat::Fs().Open(path, mode, file);
}

// Whether the record's holder still holds it: 0 and *alive, or the error of
// the look. A look that finds it free leaves file holding the lock.
DWORD ProbeHolder(plat::IFile& file, bool exclusive, bool* alive) {
    // Does not wait: a violation is the sign of a live holder. FindConflicts asks for a shared
    // lock on a file opened for reading only; HoldLock asks for an exclusive one, because it keeps
    // the lock when it gets it.
    const DWORD rc = file.LockRange(0, 0, exclusive, false);
    if (rc == ERROR_LOCK_VIOLATION) {
        *alive = true;
        return ERROR_SUCCESS;
    }
    if (rc) return rc;
    *alive = false;
    return ERROR_SUCCESS;
}

DWORD NextPause(DWORD pause) { return std::min(pause * 2, kLastPauseMs); }

}  // namespace

// ---- FolderMutex ----------------------------------------------------------------

DWORD FolderMutex::Acquire(const std::wstring& folder, DWORD waitMs) {
    // A mutex held from before is dropped first, even when this call then fails.
    Release();
    const std::wstring lockFolder = LockFolderOf(folder);
    DWORD rc = plat::Fs().CreateDirectory(lockFolder, 0777);
    // An existing lock folder is the normal case after the first lock.
    if (rc && rc != ERROR_ALREADY_EXISTS) return rc;
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
    mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    mode.permissions = 0666;
    std::unique_ptr<plat::IFile> file;
    rc = plat::Fs().Open(plat::JoinPath(lockFolder, kMutexFileName), mode, &file);
    if (rc) return rc;
    const uint64_t deadline = ::GetTickCount64() + waitMs;
    // The first try comes before any look at the clock, so waitMs 0 still makes one attempt. Each
    // sleep is cut to the time left.
    for (DWORD pause = kFirstPauseMs;; pause = NextPause(pause)) {
        rc = file->LockRange(0, 0, true, false);
        if (rc == ERROR_SUCCESS) break;
        if (rc != ERROR_LOCK_VIOLATION) return rc;
        const uint64_t now = ::GetTickCount64();
        if (now >= deadline) return ERROR_TIMEOUT;
        ::Sleep(static_cast<DWORD>(std::min<uint64_t>(pause, deadline - now)));
    }
    // Set only once the lock is taken. On every earlier return the local file closes and this
    // object holds no mutex.
    file_ = std::move(file);
    folder_ = TrimFolder(folder);
    return ERROR_SUCCESS;
}

// ---- CQxLock ----------------------------------------------------------------------

CQxLock::~CQxLock() { Unlock(); }

void CQxLock::Release() { delete this; }

// Runs fn while the folder mutex is held. If AcquireMutex already took it for this folder, fn runs
// inside that hold, since a second acquisition would wait for this object's own lock. One object
// does not hold the mutexes of two folders, so another folder gives ERROR_BUSY. folder must be
// trimmed, because it is compared with the trimmed name in mutex_.
template <class Fn>
DWORD CQxLock::UnderMutex(const std::wstring& folder, Fn fn) {
    if (mutex_.Held()) {
        if (!plat::EqualsNoCase(mutex_.Folder(), folder)) return ERROR_BUSY;
        return fn();
    }
    FolderMutex callMutex;
    const DWORD rc = callMutex.Acquire(folder, kMutexWaitMs);
    if (rc) return rc;
    return fn();
}

// Fills in who holds the lock. When the token cannot be read, user and domain stay empty and the
// lock is still granted, as they serve only to inform others.
void CQxLock::FillHolderIdentity(LockRecord* r) {
    r->ProcessId = ::GetCurrentProcessId();
    // HoldLock compares this name and the process id to recognise locks of its own process, so
    // both places must ask for the name in the same form.
    r->Computer = plat::GetComputerName();
    HANDLE token = nullptr;
    if (plat::OpenProcessToken(&token) == ERROR_SUCCESS) {
        plat::TokenInfo info;
        if (plat::GetTokenInfo(token, &info) == ERROR_SUCCESS) {
            r->User = info.user;
            // A local account's domain is its computer, as Windows names it.
            r->Domain = info.domain.empty() || info.domain == L"." ? plat::GetComputerName(true) : info.domain;
        }
        CloseHandle(token);
    }
}

// Collects the records that stand in the way of want and clears away dead ones as it goes. It must
// run under the folder mutex: otherwise a temporary file could belong to a writer still at work,
// and the probe lock taken here could look like a live holder to HoldLock. Finding conflicts is
// not an error; the result is 0 and the list is not empty.
DWORD CQxLock::FindConflicts(const std::wstring& folder, const LockRecord& want, std::vector<Conflict>* conflicts) {
    const std::wstring lockFolder = LockFolderOf(folder);
    std::vector<plat::DirEntry> entries;
    DWORD rc = plat::Fs().List(lockFolder, &entries);
    // No lock folder means that no lock was ever written here.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
    if (rc) return rc;
    for (const plat::DirEntry& e : entries) {
        const std::wstring path = plat::JoinPath(lockFolder, e.name);
        const size_t dot = e.name.rfind(L'.');
        if (dot == std::wstring::npos || !IsLockStem(e.name.substr(0, dot))) continue;
        const std::wstring ext = e.name.substr(dot);
        if (plat::EqualsNoCase(ext, kTempExt)) {
            // Records are written under the mutex: a temporary file seen
            // while holding it was left by a writer that died.
            (void)plat::Fs().Delete(path);  // a file that stays is met again by the next scan
            continue;
        }
        if (!plat::EqualsNoCase(ext, kRecordExt) || plat::EqualsNoCase(path, recordPath_)) continue;
        // Records this object took over do not stand in its own way, so it can lock the same paths
        // after HoldLock.
        if (std::any_of(adopted_.begin(), adopted_.end(),
                        [&](const Adopted& a) { return plat::EqualsNoCase(a.recordPath, path); }))
            continue;
        std::unique_ptr<plat::IFile> file;
        rc = OpenShared(path, false, &file);
        if (rc == ERROR_FILE_NOT_FOUND) continue;  // its holder has just let go
        if (rc) return rc;
        bool alive = false;
        // The shared lock gained on a free record ends when file closes, at the latest at the end
        // of this turn.
        rc = ProbeHolder(*file, false, &alive);
        if (rc) return rc;
        LockRecord held;
        const DWORD readRc = ReadRecordFile(*file, &held);
        // A kept record needs no live holder, so a readable one goes on to the conflict check
        // below.
        if (!alive && (readRc || held.Flag != kLockKept)) {
            // Its holder ended without removing it.
            file.reset();
            (void)plat::Fs().Delete(path);  // a file that stays is met again by the next scan
            continue;
        }
        if (readRc && readRc != ERROR_INVALID_DATA) return readRc;
        // A live holder whose record cannot be read is taken to hold everything.
        if (readRc == ERROR_INVALID_DATA) {
            // The empty record replaces whatever was read. It names no files, so Conflicts would
            // find nothing; the test below therefore lets the read error count as a conflict by
            // itself.
            held = LockRecord{};
            held.Description = L"(unreadable lock record)";
        }
        if (readRc == ERROR_INVALID_DATA || Conflicts(want, held))
            conflicts->push_back(Conflict{path, std::move(held)});
    }
    return ERROR_SUCCESS;
}

// Creates the temporary record, already locked and flushed. On success the caller owns the open
// file and must keep it open, since closing it gives up the lock.
DWORD CQxLock::WriteLockedTemp(const std::wstring& tmpPath, const LockRecord& record,
                               std::unique_ptr<plat::IFile>* file) {
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateNew);
    mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    mode.permissions = 0644;
    std::unique_ptr<plat::IFile> f;
    DWORD rc = plat::Fs().Open(tmpPath, mode, &f);
    if (rc) return rc;
    // The record's lock is what makes it count; it is taken before anything
    // is written and kept for as long as the lock is held.
    rc = f->LockRange(0, 0, true, false);
    if (!rc) {
        const std::string bytes = EncodeLockRecord(record);
        rc = plat::WriteAll(*f, 0, bytes.data(), bytes.size());
    }
    // Flushed before the caller renames it, so that the final name is not given to content still
    // waiting to be written.
    if (!rc) rc = f->Sync();
    if (rc) {
        f.reset();
        (void)plat::Fs().Delete(tmpPath);  // best effort: the failure above is what is reported
        return rc;
    }
    *file = std::move(f);
    return ERROR_SUCCESS;
}

// Must run under the folder mutex, in the same hold as the scan that found no conflict.
DWORD CQxLock::WriteOwnRecord(const std::wstring& folder, const LockRecord& record) {
    const std::wstring lockFolder = LockFolderOf(folder);
    DWORD rc = plat::Fs().CreateDirectory(lockFolder, 0777);
    if (rc && rc != ERROR_ALREADY_EXISTS) return rc;
    const std::wstring stem = NewStem();
    const std::wstring tmp = plat::JoinPath(lockFolder, stem + kTempExt);
    const std::wstring path = plat::JoinPath(lockFolder, stem + kRecordExt);
    std::unique_ptr<plat::IFile> file;
    rc = WriteLockedTemp(tmp, record, &file);
    if (rc) return rc;
    // The OS lock belongs to the open file and not to its name, so it survives the rename, and the
    // record is already locked when it first appears under its final name.
    rc = plat::Fs().Rename(tmp, path, false);
    if (!rc) rc = plat::Fs().SyncDirectory(lockFolder);
    // The failure may have come before or after the rename, so both names are removed.
    if (rc) {
        file.reset();
        (void)plat::Fs().Delete(tmp);   // best effort: the failure above is what is reported
        (void)plat::Fs().Delete(path);  // best effort: the failure above is what is reported
        return rc;
    }
    // The members change only after every step has succeeded; until then Lock still sees an object
    // without a record.
    record_ = std::move(file);
    recordPath_ = path;
    recordData_ = record;
    return ERROR_SUCCESS;
}

// Replaces the whole record instead of editing it in place, so readers find either the old or the
// new content. The path stays the same, and with it the lock name others may have been given.
DWORD CQxLock::RewriteOwnRecord(const LockRecord& record) {
    const std::wstring lockFolder = plat::ParentPath(recordPath_);
    const std::wstring stem = plat::FileNamePart(recordPath_);
    // The first 33 characters are the stem without ".lck".
    const std::wstring tmp = plat::JoinPath(lockFolder, stem.substr(0, kStemLength) + kTempExt);
    std::unique_ptr<plat::IFile> file;
    DWORD rc = WriteLockedTemp(tmp, record, &file);
    if (rc) return rc;
    rc = plat::Fs().Rename(tmp, recordPath_, true);
    // The old record is still in place with its OS lock in record_, so the lock goes on unchanged.
    if (rc) {
        file.reset();
        (void)plat::Fs().Delete(tmp);  // best effort: the failure above is what is reported
        return rc;
    }
    // From here the new record is the lock; the old file is gone from the folder.
    record_ = std::move(file);
    // Kept in step with the file, because the next Exclude starts from this copy.
    recordData_ = record;
    return plat::Fs().SyncDirectory(lockFolder);
}

DWORD CQxLock::Lock(const LockRequest& request, std::vector<LockHolder>& holders) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        // Only an own record blocks a second Lock; adopted records do not.
        if (record_) return ERROR_BUSY;
        const std::wstring folder = TrimFolder(request.Folder);
        if (folder.empty() || request.Files.empty() || request.Flag > kLockRelease) return ERROR_INVALID_PARAMETER;
        // The second test catches names such as "." that name nothing once they are normalised.
        for (const std::wstring& f : request.Files)
            if (!plat::IsContainedRelativePath(f) || ComparablePath(f).empty()) return ERROR_INVALID_PARAMETER;
        // Exclude later uses this for the mutex, and IsLockOf compares against it.
        folder_ = folder;
        LockRecord want;
        want.Mode = request.Mode;
        // A release look holds what it was granted like a reader does.
        want.Flag = request.Flag;
        want.Param = request.Param;
        want.Description = request.Description;
        want.Files = request.Files;
        FillHolderIdentity(&want);

        // With TimeoutMs 0 the deadline is already reached after the first look, so conflicts are
        // reported without a sleep.
        const uint64_t deadline = ::GetTickCount64() + request.TimeoutMs;
        for (DWORD pause = kFirstPauseMs;; pause = NextPause(pause)) {
            // Fresh for each look, so holders receives only those who were still in the way at the
            // last one.
            std::vector<Conflict> conflicts;
            // The scan and the write share one hold of the mutex. If it were given up in between,
            // two askers could each find no conflict and both be granted.
            DWORD rc = UnderMutex(folder, [&]() -> DWORD {
                DWORD r = FindConflicts(folder, want, &conflicts);
                if (r || !conflicts.empty()) return r;
                return WriteOwnRecord(folder, want);
            });
            // Any error ends the wait at once, including ERROR_TIMEOUT from the mutex, whose 30 s
            // are counted apart from TimeoutMs.
            if (rc) return rc;
            if (conflicts.empty()) return ERROR_SUCCESS;
            const uint64_t now = ::GetTickCount64();
            if (now >= deadline) {
                for (const Conflict& c : conflicts) holders.push_back(HolderOf(c.recordPath, c.record));
                return ERROR_LOCK_FAILED;
            }
            ::Sleep(static_cast<DWORD>(std::min<uint64_t>(pause, deadline - now)));
        }
    });
}

DWORD CQxLock::HoldLock(const std::wstring& lockName, DWORD mode) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        // Takes <folder>\QxLock\L<32 hex> apart from the end. All three parts are checked before a
        // file is touched, so other names cannot lead to a file being opened and later deleted by
        // Unlock.
        const std::wstring stem = plat::FileNamePart(lockName);
        const std::wstring lockFolder = plat::ParentPath(lockName);
        const std::wstring folder = plat::ParentPath(lockFolder);
        if (!IsLockStem(stem) || !plat::EqualsNoCase(plat::FileNamePart(lockFolder), kLockFolderName) || folder.empty())
            return ERROR_INVALID_PARAMETER;
        const std::wstring path = lockName + kRecordExt;
        // Taking over what this object already holds succeeds and changes nothing, so no record is
        // listed twice.
        if (plat::EqualsNoCase(path, recordPath_) ||
            std::any_of(adopted_.begin(), adopted_.end(),
                        [&](const Adopted& a) { return plat::EqualsNoCase(a.recordPath, path); }))
            return ERROR_SUCCESS;
        return UnderMutex(TrimFolder(folder), [&]() -> DWORD {
            std::unique_ptr<plat::IFile> file;
            DWORD rc = OpenShared(path, true, &file);
            // A missing lock folder also means that there is no such lock.
            if (rc) return rc == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : rc;
            bool alive = false;
            rc = ProbeHolder(*file, true, &alive);
            if (rc) return rc;
            if (alive) {
                // Only this process's own live locks may be taken from their holder.
                LockRecord held;
                rc = ReadRecordFile(*file, &held);
                // An unreadable record cannot show that it belongs to this process, so it is
                // treated as someone else's.
                if (rc) return rc == ERROR_INVALID_DATA ? ERROR_LOCK_VIOLATION : rc;
                // Process ids repeat across computers, so both the id and the computer must match.
                if (held.ProcessId != ::GetCurrentProcessId() ||
                    !plat::EqualsNoCase(held.Computer, plat::GetComputerName()))
                    return ERROR_LOCK_VIOLATION;
            }
            // When the record was free, the open file carries the exclusive lock from the probe,
            // and others now see a live holder. When another object of this process holds it, that
            // object's lock remains and this file has none.
            adopted_.push_back(Adopted{path, std::move(file)});
            return ERROR_SUCCESS;
        });
    });
}

// Takes no folder mutex, so a scan may see a record vanish between listing and opening it;
// FindConflicts allows for that. A folder mutex held through AcquireMutex stays held.
DWORD CQxLock::Unlock() {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        if (record_) {
            // A kept lock stays recorded; it ends when a release takes it over.
            if (recordData_.Flag != kLockKept) plat::Fs().Delete(recordPath_);
            // Closing the file drops the OS lock. A kept record then lies there without a live
            // holder and still counts in later scans.
            record_.reset();
            recordPath_.clear();
            recordData_ = LockRecord{};
        }
        // Adopted records are deleted whatever their flag, which is how a kept lock finally ends.
        for (Adopted& a : adopted_) {
            (void)plat::Fs().Delete(a.recordPath);  // a record that stays names a dead holder: the next scan removes it
            a.file.reset();
        }
        adopted_.clear();
        return ERROR_SUCCESS;
    });
}

DWORD CQxLock::Exclude(const LockExclusion& exclusion) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        // Adopted locks do not count here, because only the object's own record can be changed.
        if (!record_) return ERROR_NOT_LOCKED;
        if (!plat::IsContainedRelativePath(exclusion.Path) || ComparablePath(exclusion.Path).empty())
            return ERROR_INVALID_PARAMETER;
        return UnderMutex(folder_, [&]() -> DWORD {
            // Works on a copy, so recordData_ keeps matching the file if the rewrite fails.
            LockRecord changed = recordData_;
            changed.Exclusions.push_back(exclusion);
            return RewriteOwnRecord(changed);
        });
    });
}

// Compares names only. folder_ comes from the last Lock whose arguments were accepted, and Unlock
// does not clear it, so the answer does not tell whether a lock is held now.
BOOL CQxLock::IsLockOf(const wchar_t* key) {
    if (!key || folder_.empty()) return FALSE;
    return plat::EqualsNoCase(TrimFolder(key), folder_) ? TRUE : FALSE;
}

// Until ReleaseMutex, this object's Lock, HoldLock and Exclude run inside this hold for the same
// folder and get ERROR_BUSY for another one.
DWORD CQxLock::AcquireMutex(const SessionFileGroup& group) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        if (mutex_.Held()) return ERROR_BUSY;
        const std::wstring folder = TrimFolder(group.Folder);
        if (folder.empty()) return ERROR_INVALID_PARAMETER;
        return mutex_.Acquire(folder, kMutexWaitMs);
    });
}

DWORD CQxLock::ReleaseMutex() {
    if (!mutex_.Held()) return ERROR_NOT_OWNER;
    mutex_.Release();
    return ERROR_SUCCESS;
}

}  // namespace commonfuncs

extern "C" DWORD CreateIQxLock(IQxLock** out) {
    return plat::GuardExport(plat::kSilentExports, plat::EscapeCodes<DWORD>{ERROR_NOT_ENOUGH_MEMORY, ERROR_GEN_FAILURE},
                             [&]() -> DWORD {
                                 // Checked first because *out is then set to null before the
                                 // allocation, so a caller never finds an old pointer there after
                                 // a failure.
                                 if (!out) return ERROR_INVALID_PARAMETER;
                                 *out = nullptr;
                                 *out = new commonfuncs::CQxLock();
                                 return ERROR_SUCCESS;
                             });
}
