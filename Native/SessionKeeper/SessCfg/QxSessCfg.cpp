#include "QxSessCfg.h"

#include <algorithm>
#include <memory>

#include "CoreFuncsBinding.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "LockFiles.h"
#include "Text.h"
#include "Time.h"

namespace sesskeeper {

namespace {

constexpr int kLockAttempts = 10;
// The pause after the first failed attempt; it doubles after each.
constexpr DWORD kFirstLockPauseMs = 1;

std::wstring Folder(const std::wstring& folder) {
    std::wstring f = folder;
    TrimTrailingSlash(f);
    return f;
}

// Leftovers of atomic rewrites that were cut off: "SessCfg.ses.~<pid>.<n>.tmp".
bool IsCfgLeftover(const std::wstring& name) {
    const std::wstring prefix = std::wstring(kSessCfgFileName) + L".~";
    return name.size() > prefix.size() + 4 && plat::EqualsNoCase(name.substr(0, prefix.size()), prefix) &&
           plat::EqualsNoCase(name.substr(name.size() - 4), L".tmp");
}

// The entry of session n in entries, or entries.end().
std::vector<SessCfgEntry>::iterator FindSession(std::vector<SessCfgEntry>& entries, DWORD n) {
    return std::find_if(entries.begin(), entries.end(), [&](const SessCfgEntry& e) { return e.Session == n; });
}

}  // namespace

DWORD SessionNumberOfName(const std::wstring& path) {
    std::wstring p = path;
    TrimTrailingSlash(p);
    const size_t sep = p.find_last_of(L"\\/");
    const std::wstring name = sep == std::wstring::npos ? p : p.substr(sep + 1);
    uint64_t v = 0;
    for (size_t i = 1; i < name.size() && name[i] >= L'0' && name[i] <= L'9'; ++i)
        v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(name[i] - L'0'), 0x7FFFFFFF);
    return static_cast<DWORD>(v);
}

class QxSessCfg::CfgLock {
public:
    std::unique_ptr<plat::LockFile> file;
};

QxSessCfg::QxSessCfg(CModuleLog* log, std::wstring destination) : log_(log), destination_(std::move(destination)) {}

std::wstring QxSessCfg::CfgPath() const { return Folder(destination_) + L"\\" + kSessCfgFileName; }
std::wstring QxSessCfg::LockPath() const { return Folder(destination_) + L"\\" + kSessCfgLockFileName; }

DWORD QxSessCfg::LockSessCfg(const wchar_t* fn, bool exclusive, CfgLock& lock) {
    lock.file.reset();
    if (destination_.empty()) {
        log_->Log(kLogError, ERROR_BAD_ENVIRONMENT, L"%s: Backup destination is not set yet", fn);
        return ERROR_BAD_ENVIRONMENT;
    }
    const std::wstring path = LockPath();
    const plat::LockFileAccess access = exclusive ? plat::LockFileAccess::Exclusive : plat::LockFileAccess::Shared;
    DWORD rc = ERROR_SUCCESS;
    DWORD pause = kFirstLockPauseMs;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        rc = plat::LockFile::Acquire(path, access, &lock.file, 0666);
        if (rc == ERROR_SUCCESS) {
            if (exclusive) RemoveCfgLeftovers();
            return ERROR_SUCCESS;
        }
        log_->Log(kLogError, rc, L"%s: Cannot open[%s], share[%d] in %d time", fn, path.c_str(), exclusive ? 0 : 1,
                  attempt);
        if (rc != ERROR_SHARING_VIOLATION) return rc;  // retrying cannot help
        // Another process holds it for one short rewrite: give it room to
        // finish instead of knocking again at once.
        if (attempt + 1 < kLockAttempts) {
            Sleep(pause);
            pause *= 2;
        }
    }
    return rc;
}

DWORD QxSessCfg::ReadCfg(const wchar_t* fn, std::vector<SessCfgEntry>& entries, DWORD* rebuildCode) {
    entries.clear();
    if (rebuildCode) *rebuildCode = ERROR_SUCCESS;
    if (destination_.empty()) {
        log_->Log(kLogError, ERROR_BAD_ENVIRONMENT, L"%s: Backup destination is not set yet", fn);
        return ERROR_BAD_ENVIRONMENT;
    }
    const std::wstring path = CfgPath();
    std::string bytes;
    DWORD rc = plat::ReadWholeFile(path, &bytes);
    if (rc == ERROR_FILE_NOT_FOUND) {
        bytes.clear();  // as a newly created, empty file
    } else if (rc) {
        log_->Log(kLogError, rc, L"%s: Cannot open[%s]", fn, path.c_str());
        return rc;
    }
    switch (DecodeSessCfg(bytes, &entries)) {
        case SessCfgForm::Valid:
            return ERROR_SUCCESS;
        case SessCfgForm::NotCfg:
            log_->Log(kLogError, ERROR_NO_MATCH, L"%s: The cfg file under[%s] is not a valid cfg file", fn,
                      destination_.c_str());
            return ERROR_NO_MATCH;
        case SessCfgForm::NoHeader:
            break;
    }
    log_->Log(kLogInfo, 0, L"%s: Fail to get header from[%s], try to rebuild cfg", fn, destination_.c_str());
    rc = RebuildSessCfg(fn, entries);
    if (rc) {
        log_->Log(kLogError, rc, L"%s: Fail to rebuild session cfg under[%s]", fn, destination_.c_str());
        entries.clear();
        if (rebuildCode) *rebuildCode = rc;
        return rc;
    }
    log_->Log(kLogInfo, 0, L"%s: Succeed to rebuild session cfg under[%s]", fn, destination_.c_str());
    return ERROR_SUCCESS;
}

DWORD QxSessCfg::LockAndRead(const wchar_t* fn, bool exclusive, CfgLock& lock, std::vector<SessCfgEntry>& entries,
                             DWORD* rebuildCode) {
    DWORD rc = LockSessCfg(fn, exclusive, lock);
    if (rc) {
        log_->Log(kLogError, rc, L"%s: Fail to lock sess cfg[%s]", fn, destination_.c_str());
        return rc;
    }
    rc = ReadCfg(fn, entries, rebuildCode);
    if (rc) log_->Log(kLogError, rc, L"%s: there is no correct cfg under[%s]", fn, destination_.c_str());
    return rc;
}

DWORD QxSessCfg::WriteCfg(const wchar_t* fn, const std::vector<SessCfgEntry>& entries) {
    const std::wstring path = CfgPath();
    const DWORD rc = plat::WriteFileAtomic(path, EncodeSessCfg(entries));
    if (rc) {
        log_->Log(kLogError, rc, L"%s: Fail to update cfg under[%s]", fn, destination_.c_str());
        return rc;
    }
    return ERROR_SUCCESS;
}

void QxSessCfg::RemoveCfgLeftovers() {
    // Nobody else writes the file while the exclusive lock is held: a
    // temporary file of a rewrite is then one that a dead writer left.
    std::vector<plat::DirEntry> names;
    if (plat::Fs().List(Folder(destination_), &names) == ERROR_SUCCESS)
        for (const plat::DirEntry& e : names)
            if (IsCfgLeftover(e.name))
                (void)plat::Fs().Delete(Folder(destination_) + L"\\" + e.name);  // one that stays is met again
}

DWORD QxSessCfg::RebuildSessCfg(const wchar_t* caller, std::vector<SessCfgEntry>& entries) {
    const wchar_t* fn = L"QxSessCfg::RebuildSessCfg";
    entries.clear();
    SessPtr sess;
    DWORD rc = NewSess(*log_, fn, L"%s: Cannot get IQxSess handle", sess);
    if (rc) return rc;
    const std::wstring folder = Folder(destination_);
    std::vector<std::wstring> sessions;
    rc = sess->GetSessFromSpecificDest(folder, sessions);
    if (rc) {
        log_->Log(kLogError, rc, L"%s: Cannot get any session from[%s]", fn, folder.c_str());
        sessions.clear();
    }
    DWORD walk = ERROR_SUCCESS;
    for (const std::wstring& s : sessions) {
        uint32_t state;
        if (sess->CheckSessPurgeState(s)) {
            log_->Log(kLogInfo, 0, L"%s: Found merging session[%s]", fn, s.c_str());
            state = kSessStateUnderMerge;
        } else if (sess->IsSessionFull(s)) {
            log_->Log(kLogInfo, 0, L"%s: Found full session[%s]", fn, s.c_str());
            state = kSessStateFull;
        } else {
            continue;
        }
        const DWORD number = SessionNumberOfName(s);
        if (number == 0) {
            walk = ERROR_BAD_ENVIRONMENT;
            log_->Log(kLogError, walk, L"%s: Cannot get session No. from[%s]", fn, s.c_str());
            break;
        }
        InsertSessCfgEntry(entries, SessCfgEntry{number, state});
        log_->Log(kLogInfo, 0,
                  state ? L"%s: Succeed to add full sesion[%d] under[%s]"
                        : L"%s: Succeed to add merging session[%d] under[%s]",
                  fn, number, folder.c_str());
    }
    // The entries go in the order lookups expect: newest first.
    rc = WriteCfg(caller, entries);
    if (rc) return rc;
    return entries.empty() ? walk : ERROR_SUCCESS;
}

DWORD QxSessCfg::AddFullSess(DWORD n) {
    const wchar_t* fn = L"QxSessCfg::AddFullSess";
    CfgLock lock;
    std::vector<SessCfgEntry> entries;
    DWORD rebuild = ERROR_SUCCESS;
    DWORD rc = LockAndRead(fn, true, lock, entries, &rebuild);
    if (rc == ERROR_NO_MATCH) {
        log_->Log(kLogError, ERROR_BAD_ENVIRONMENT, L"%s: There is no cfg file under[%s]", fn, destination_.c_str());
        return ERROR_BAD_ENVIRONMENT;
    }
    if (rc && rc != rebuild) return rc;
    // A rebuild that failed leaves an empty list to start from.
    if (rc) log_->Log(kLogInfo, 0, L"%s: Fail to read header, just create one", fn);
    if (!InsertSessCfgEntry(entries, SessCfgEntry{n, kSessStateFull})) {
        log_->Log(kLogInfo, 0, L"%s: Full session[%d] already exists, skip it", fn, n);
        return ERROR_SUCCESS;
    }
    rc = WriteCfg(fn, entries);
    if (rc) {
        log_->Log(kLogError, rc, L"%s: Fail to write sess[%d] under[%s]", fn, n, destination_.c_str());
        return rc;
    }
    log_->Log(kLogInfo, 0, L"%s: Succeed to add sess[%d] under[%s]", fn, n, destination_.c_str());
    return ERROR_SUCCESS;
}

DWORD QxSessCfg::MarkSessAsFull(DWORD n) {
    const wchar_t* fn = L"QxSessCfg::MarkSessAsFull";
    CfgLock lock;
    std::vector<SessCfgEntry> entries;
    DWORD rc = LockAndRead(fn, true, lock, entries);
    if (rc) return rc;
    auto it = FindSession(entries, n);
    if (it != entries.end()) {
        if (it->State == kSessStateFull) {
            log_->Log(kLogInfo, 0, L"%s: Succeed to mark session[%d] as full", fn, n);
            return ERROR_SUCCESS;
        }
        it->State = kSessStateFull;
    } else {
        InsertSessCfgEntry(entries, SessCfgEntry{n, kSessStateFull});
    }
    rc = WriteCfg(fn, entries);
    if (rc) {
        log_->Log(kLogError, rc, L"%s: Fail to record[%d] under[%s]", fn, n, destination_.c_str());
        return rc;
    }
    log_->Log(kLogInfo, 0, L"%s: Succeed to mark session[%d] as full", fn, n);
    return ERROR_SUCCESS;
}

DWORD QxSessCfg::MarkSessAsMerge(DWORD n) {
    const wchar_t* fn = L"QxSessCfg::MarkSessAsMerge";
    CfgLock lock;
    std::vector<SessCfgEntry> entries;
    DWORD rc = LockAndRead(fn, true, lock, entries);
    if (rc) return rc;
    if (entries.empty()) {
        log_->Log(kLogInfo, ERROR_BAD_ENVIRONMENT, L"%s: there is no session in cfg under[%s]", fn,
                  destination_.c_str());
        rc = ERROR_BAD_ENVIRONMENT;
    } else {
        auto it = FindSession(entries, n);
        if (it == entries.end()) {
            rc = ERROR_NOT_FOUND;
            log_->Log(kLogError, rc, L"%s: Cannot find session[%d] under[%s]", fn, n, destination_.c_str());
        } else if (it->State != kSessStateUnderMerge) {
            it->State = kSessStateUnderMerge;
            rc = WriteCfg(fn, entries);
        }
    }
    if (rc)
        log_->Log(kLogError, rc, L"%s: Fail to mark session[%d] as merge", fn, n);
    else
        log_->Log(kLogInfo, 0, L"%s: Succeed to mark session[%d] as merge", fn, n);
    return rc;
}

DWORD QxSessCfg::RemoveSess(DWORD n) {
    const wchar_t* fn = L"QxSessCfg::RemoveSess";
    CfgLock lock;
    std::vector<SessCfgEntry> entries;
    DWORD rc = LockAndRead(fn, true, lock, entries);
    if (rc) return rc;
    if (entries.empty()) {
        log_->Log(kLogError, ERROR_NO_MORE_ITEMS, L"%s: Cannot find any full sessions from[%s]", fn,
                  destination_.c_str());
        return ERROR_NO_MORE_ITEMS;
    }
    auto it = FindSession(entries, n);
    if (it == entries.end()) {
        log_->Log(kLogInfo, 0, L"%s: Cannot find session[%d] from[%s]", fn, n, destination_.c_str());
        return ERROR_SUCCESS;
    }
    entries.erase(it);
    rc = WriteCfg(fn, entries);
    if (rc) log_->Log(kLogError, rc, L"%s: fail to update[%d] under[%s]", fn, n, destination_.c_str());
    return rc;
}

BOOL QxSessCfg::IsSessExistCfg(DWORD n, SessCfgEntry* entry) {
    const wchar_t* fn = L"QxSessCfg::IsSessExistCfg";
    CfgLock lock;
    std::vector<SessCfgEntry> entries;
    const DWORD rc = LockAndRead(fn, false, lock, entries);
    if (rc) {
        SetLastError(rc);
        return FALSE;
    }
    auto it = FindSession(entries, n);
    SetLastError(entries.empty() ? ERROR_NO_MORE_ITEMS : ERROR_SUCCESS);
    if (it == entries.end()) return FALSE;
    if (entry) *entry = *it;
    return TRUE;
}

DWORD QxSessCfg::GetFullSess(std::vector<SessCfgEntry>& out) {
    const wchar_t* fn = L"QxSessCfg::GetFullSess";
    CfgLock lock;
    std::vector<SessCfgEntry> entries;
    const DWORD rc = LockAndRead(fn, false, lock, entries);
    if (rc) return rc;
    log_->Log(kLogInfo, 0, L"%s: Total entry size is [%d], count is [%d]", fn,
              static_cast<int>(entries.size() * sizeof(SessCfgEntry)), static_cast<int>(entries.size()));
    if (entries.empty()) {
        log_->Log(kLogError, ERROR_NO_MORE_ITEMS, L"%s: Fail to get any entrys under[%s]", fn, destination_.c_str());
        return ERROR_NO_MORE_ITEMS;
    }
    out.insert(out.end(), entries.begin(), entries.end());
    return ERROR_SUCCESS;
}

DWORD QxSessCfg::GetSpecFullSess(DWORD n, DWORD* full) {
    const wchar_t* fn = L"QxSessCfg::GetSpecFullSess";
    *full = 0;
    CfgLock lock;
    std::vector<SessCfgEntry> entries;
    const DWORD rc = LockAndRead(fn, false, lock, entries);
    if (rc) return rc;
    log_->Log(kLogInfo, 0, L"%s: There are [%d] full sessions under[%s]", fn, static_cast<int>(entries.size()),
              destination_.c_str());
    if (entries.empty()) {
        log_->Log(kLogError, ERROR_NOT_FOUND, L"%s: There is no any full sessions under[%s]", fn, destination_.c_str());
        return ERROR_NOT_FOUND;
    }
    auto it = std::find_if(entries.begin(), entries.end(), [&](const SessCfgEntry& e) { return e.Session <= n; });
    if (it != entries.end()) {
        if (it->State == kSessStateFull) {
            *full = it->Session;
            log_->Log(kLogInfo, 0, L"%s: Found full session[%d] for [%d]", fn, it->Session, n);
        } else {
            log_->Log(kLogInfo, 0, L"%s: Found the full session, but the full session[%d] is under merge", fn,
                      it->Session);
            DWORD major = 0, minor = 0;
            GetSessVer(&major, &minor);
            // Versions compare as numbers, major part first: 2.1 is newer than 1.5.
            if (major > requiredMajor_ || (major == requiredMajor_ && minor >= requiredMinor_)) {
                *full = it->Session;
                log_->Log(kLogInfo, 0,
                          L"%s: Current ver[%d.%d] is larger than session ver[%d.%d], we should use this merged "
                          L"session",
                          fn, major, minor, requiredMajor_, requiredMinor_);
            }
        }
    }
    if (*full) return ERROR_SUCCESS;
    log_->Log(kLogError, ERROR_NOT_FOUND, L"%s: Cannot find full session for[%d] under[%s]", fn, n,
              destination_.c_str());
    return ERROR_NOT_FOUND;
}

template <class Holds>
DWORD QxSessCfg::FindHoldingFolder(const wchar_t* fn, DWORD n, std::wstring& folder, Holds holds) {
    folder.clear();
    DevPtr dev;
    DWORD rc = NewDev(*log_, fn, L"%s: Fail to get glint dev handle", dev);
    if (rc) return rc;
    const std::wstring start = destination_;
    if (holds(start)) {
        folder = start;
        log_->Log(kLogInfo, 0, L"%s: Found session[%d] under[%s]", fn, n, folder.c_str());
    } else {
        std::vector<std::wstring> chain;
        rc = dev->GetAllBackupDestinationsEx(start.c_str(), chain);
        if (rc) {
            log_->Log(kLogError, rc, L"%s: Cannot get all backup destinations from[%s]", fn, start.c_str());
        } else {
            for (const std::wstring& f : chain) {
                if (plat::EqualsNoCase(Folder(f), Folder(start))) continue;
                if (holds(f)) {
                    folder = f;
                    log_->Log(kLogInfo, 0, L"%s: Found session[%d] under[%s]", fn, n, folder.c_str());
                    break;
                }
            }
        }
    }
    destination_ = start;
    if (!folder.empty()) return ERROR_SUCCESS;
    log_->Log(kLogError, ERROR_NOT_FOUND, L"%s: Cannot find session[%d] based on[%s]", fn, n, start.c_str());
    return ERROR_NOT_FOUND;
}

DWORD QxSessCfg::GetDestBySessNo(DWORD n, std::wstring& folder) {
    return FindHoldingFolder(L"QxSessCfg::GetDestBySessNo", n, folder, [&](const std::wstring& f) {
        const std::wstring info =
            plat::Format(L"%s\\%s\\S%010d\\%s", Folder(f).c_str(), L"VStore", static_cast<int>(n), L"BackupInfo.XML");
        return info.size() <= 259 && plat::PathExists(info);
    });
}

DWORD QxSessCfg::GetDestBySessNoCfg(DWORD n, std::wstring& folder) {
    return FindHoldingFolder(L"QxSessCfg::GetDestBySessNoCfg", n, folder, [&](const std::wstring& f) {
        destination_ = f;
        return IsSessExistCfg(n) == TRUE;
    });
}

DWORD QxSessCfg::GetStartSessFromDest2(const std::wstring& folder, DWORD* start) {
    const wchar_t* fn = L"QxSessCfg::GetStartSessFromDest2";
    *start = 0;
    const std::wstring index = Folder(folder) + L"\\Index";
    std::vector<plat::DirEntry> names;
    DWORD rc = plat::Fs().List(index, &names);
    bool any = false;
    if (rc == ERROR_SUCCESS) {
        for (const plat::DirEntry& e : names) {
            if (e.info.IsDirectory() || e.name.size() < 5 ||
                !plat::EqualsNoCase(e.name.substr(e.name.size() - 4), L".idx"))
                continue;
            const DWORD number = SessionNumberOfName(e.name);
            if (!any || number < *start) *start = number;
            any = true;
        }
        if (!any) rc = ERROR_FILE_NOT_FOUND;
    }
    if (rc) {
        log_->Log(kLogError, rc, L"%s: Cannot find any session under[%s]", fn, index.c_str());
        return rc;
    }
    return ERROR_SUCCESS;
}

DWORD QxSessCfg::GetFullSessForInc(DWORD n, DWORD* full, std::vector<std::wstring>& folders) {
    const wchar_t* fn = L"QxSessCfg::GetFullSessForInc";
    *full = 0;
    if (destination_.empty()) {
        log_->Log(kLogError, ERROR_BAD_ENVIRONMENT, L"%s: backup destination is not set yet", fn);
        return ERROR_BAD_ENVIRONMENT;
    }
    DevPtr dev;
    DWORD rc = NewDev(*log_, fn, L"%s: Cannot get dev handle", dev);
    if (rc) return rc;
    // A version that cannot be read is 0.0: any merged full session will do.
    requiredMajor_ = requiredMinor_ = 0;
    SessPtr sess;
    if (NewSess(*log_, fn, L"%s: Cannot get IQxSess", sess) == ERROR_SUCCESS &&
        sess->GetSessVerByNo(destination_, n, requiredMajor_, requiredMinor_))
        requiredMajor_ = requiredMinor_ = 0;
    log_->Log(kLogVerbose, 0, L"%s: Version of Session[%d] in [%s] is [%d.%d]", fn, n, destination_.c_str(),
              requiredMajor_, requiredMinor_);

    const std::wstring entry = destination_;
    std::wstring current = destination_;
    for (;;) {
        // A chain whose links lead back to a folder already visited would
        // send this walk round for ever.
        if (std::any_of(folders.begin(), folders.end(),
                        [&](const std::wstring& f) { return plat::EqualsNoCase(Folder(f), Folder(current)); })) {
            rc = ERROR_CANT_RESOLVE_LOOP;
            log_->Log(kLogError, rc, L"%s: The destination chain leads back to[%s]", fn, current.c_str());
            break;
        }
        folders.insert(folders.begin(), current);
        destination_ = current;
        rc = GetSpecFullSess(n, full);
        if (rc == ERROR_SUCCESS && *full) {
            log_->Log(kLogInfo, 0, L"%s: Got full[%d] under[%s]", fn, *full, current.c_str());
            break;
        }
        log_->Log(kLogVerbose, rc, L"%s: Cannot get spec full under[%s]", fn, current.c_str());
        NET_CONN_INFO prev;
        ZeroNetConnInfo(prev);
        rc = dev->GetNetConnFromDest(current, &prev, TRUE);
        const std::wstring previous = NetConnField(prev.szDestPath);
        ZeroNetConnInfo(prev);
        if (rc) {
            log_->Log(kLogError, rc, L"%s: Cannot get previous dest from[%s]", fn, current.c_str());
            errorDestination_ = current;
            break;
        }
        if (previous.empty()) {
            rc = ERROR_NOT_FOUND;
            log_->Log(kLogError, rc, L"%s: There is no previous dest from[%s]", fn, current.c_str());
            break;
        }
        current = previous;
    }
    destination_ = entry;
    return rc;
}

DWORD QxSessCfg::GetSessFromInc(DWORD n, std::vector<SessionRange>& ranges) {
    const wchar_t* fn = L"QxSessCfg::GetSessFromInc";
    DWORD full = 0;
    std::vector<std::wstring> folders;
    DWORD rc = GetFullSessForInc(n, &full, folders);
    if (rc) {
        log_->Log(kLogError, rc, L"%s: Cannot get full session for[%d] based on[%s]", fn, n, destination_.c_str());
        return rc;
    }
    DWORD upper = n;
    // folders runs oldest first: the walk goes from the newest.
    for (size_t i = folders.size(); i-- > 0;) {
        DWORD start = 0;
        if (GetStartSessFromDest2(folders[i], &start)) {
            log_->Log(kLogError, 0, L"%s: Cannot get start session No. from[%s]", fn, folders[i].c_str());
            continue;
        }
        const std::wstring folder = Folder(folders[i]).substr(0, MAX_PATH);
        if (full >= start) {
            ranges.insert(ranges.begin(), SessionRange{full, upper, folder});
            break;
        }
        if (upper >= start) {
            ranges.insert(ranges.begin(), SessionRange{start, upper, folder});
            upper = start - 1;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace sesskeeper
