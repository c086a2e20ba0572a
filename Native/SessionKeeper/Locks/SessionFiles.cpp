// The six lock kinds: how each turns session numbers into groups of files.
//
// Two ways to find a session's files:
//   - from the configuration file ("SessCfg.ses", QxSessCfg): a session
//     stands for itself and every older one back to its full session, over
//     all folders of the chain; each session has its three standard paths;
//   - from the session services (IQxSess), one session at a time: its
//     folder, the chain folder that holds it and its paths (only those that
//     exist, for the merge and offline-copy locks).
#include <algorithm>
#include <memory>

#include "CoreFuncsBinding.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Helpers.h"
#include "QxSessLck.h"
#include "SessCfg/QxSessCfg.h"
#include "Text.h"

namespace sesskeeper {

namespace {

// Used by five of the six kinds; QxArchiveLck passes a default-constructed CModuleLog instead.
std::unique_ptr<CModuleLog> KeeperLog() { return std::make_unique<CModuleLog>(L"SessionKeeper"); }

// Takes its argument by value, so the caller's string keeps its form. Groups are matched by folder
// text and RelativeTo expects the separator right after the folder, so a root that kept its
// trailing separator would fail both.
std::wstring WithoutTrailingSeparator(std::wstring folder) {
    TrimTrailingSlash(folder);
    return folder;
}

// path relative to folder (no leading separator); false when path does not
// lie inside folder.
bool RelativeTo(const std::wstring& folder, const std::wstring& path, std::wstring* rel) {
    // The size test asks for at least one character after the separator: for the folder "D:\B" (4
    // characters) the shortest path that passes has 6, such as "D:\B\x". It also keeps the index
    // in the next line within the string.
    if (path.size() <= folder.size() + 1 || !plat::EqualsNoCase(path.substr(0, folder.size()), folder)) return false;
    // An equal prefix is not enough: "D:\Backup2\x" begins with "D:\Backup", but the character at
    // index 9 is "2", so it is not taken for a path in that folder.
    const wchar_t sep = path[folder.size()];
    if (sep != L'\\' && sep != L'/') return false;
    *rel = path.substr(folder.size() + 1);
    // *rel is already written when this test answers false, so a caller may use it only after
    // true.
    return plat::IsContainedRelativePath(*rel);
}

// Compares folders without regard to case and returns the first match. The pointer points into the
// vector, so it must be used before anything is added to groups.
SessionFileGroup* FindGroup(std::vector<SessionFileGroup>& groups, const std::wstring& folder) {
    for (SessionFileGroup& g : groups)
        if (plat::EqualsNoCase(g.Folder, folder)) return &g;
    return nullptr;
}

// The configuration form: the groups of the ranges of session n.
DWORD ConfigGroups(CModuleLog& log, const std::wstring& fn, const std::wstring& destination, DWORD n,
                   std::vector<SessionFileGroup>& groups, std::wstring* errorDestination) {
    // Session numbers start at 1 here. Zero is refused before the configuration file is asked; the
    // backup lock checks for it earlier, because it passes n - 1.
    if (n == 0) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input session No is 0", fn.c_str());
        return ERROR_INVALID_PARAMETER;
    }
    // A new reader for each call, so a retry does not work with the object of the failed attempt.
    QxSessCfg cfg(&log, destination);
    std::vector<SessionRange> ranges;
    const DWORD rc = cfg.GetSessFromInc(n, ranges);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot get sessions from[%s] based on[%d]", fn.c_str(), destination.c_str(), n);
        // Written on failure only. The backup lock reads it to end its retries and to name the
        // folder in a holder entry; the catalog and restore locks pass null and go without it.
        if (errorDestination) *errorDestination = cfg.ErrorDestination();
        return rc;
    }
    for (const SessionRange& r : ranges) {
        SessionFileGroup g;
        g.Folder = r.Folder;
        // The counter is 64 bits wide so that the loop ends for any 32-bit Last: with Last at
        // 4294967295 a 32-bit counter would wrap to 0 and stay below the limit forever. A range 3
        // to 5 gives the entries 3, 4 and 5, each with its standard paths, whether or not they
        // exist on disk.
        for (uint64_t i = r.First; i <= r.Last; ++i) {
            const DWORD s = static_cast<DWORD>(i);
            g.Entries.push_back(SessionFileEntry{s, StandardSessionPaths(s)});
        }
        // One group for each range, without a search for an earlier group of the same folder; only
        // MergeIntoGroups joins groups.
        groups.push_back(std::move(g));
    }
    return ERROR_SUCCESS;
}

// Session n as the index folder of the chain of destination knows it: the
// folder that holds it (no trailing separator), its session folder and its
// absolute paths. 0, or the failing lookup's code with its line logged
// (pathLine: fn, n, destination; infoLine: fn, n, holding folder).
DWORD FindSession(CModuleLog& log, const std::wstring& fn, IQxSess& sess, const std::wstring& destination, DWORD n,
                  const wchar_t* pathLine, const wchar_t* infoLine, std::wstring& root, std::wstring& sessPath,
                  std::vector<std::wstring>& paths) {
    // Two lookups in a fixed order: the first finds which folder of the chain holds the session,
    // the second asks that folder for the paths. FALSE in both leaves out sessions set aside for a
    // purge, so such a session fails here.
    DWORD rc = sess.GetSessPathByNum(destination, n, sessPath, root, FALSE);
    if (rc) {
        log.Log(kLogError, rc, pathLine, fn.c_str(), n, destination.c_str());
        return rc;
    }
    // Trimmed before it is used again, so the second lookup, the log line and the caller's group
    // folder share one form.
    root = WithoutTrailingSeparator(root);
    rc = sess.GetSessInfoByNum(root, n, paths, FALSE);
    if (rc) log.Log(kLogError, rc, infoLine, fn.c_str(), n, root.c_str());
    return rc;
}

// The entry of session n: its paths relative to root; with existingOnly,
// those that do not exist now are left out.
SessionFileEntry EntryOf(CModuleLog& log, const std::wstring& fn, const std::wstring& root, DWORD n,
                         const std::vector<std::wstring>& paths, bool existingOnly) {
    // The entry comes back even when every path was skipped; its Paths are then empty, and the
    // callers still add it to a group.
    SessionFileEntry entry;
    entry.SessionNumber = n;
    for (const std::wstring& p : paths) {
        std::wstring rel;
        // Files are named relative to the group's folder, so a path outside it cannot be expressed
        // in the group. It costs only that path, not the whole session.
        if (!RelativeTo(root, p, &rel)) {
            log.Log(kLogError, ERROR_BAD_PATHNAME, L"%s: [%s] is not under[%s], just skip it", fn.c_str(), p.c_str(),
                    root.c_str());
            continue;
        }
        // The test holds for this moment only; a file created later is not part of the entry.
        // Callers that pass false keep the path without looking.
        if (existingOnly && GetFileAttributesW(p) == INVALID_FILE_ATTRIBUTES) {
            log.Log(kLogVerbose, GetLastError(), L"%s: [%s] doesn't exist, just skip it", fn.c_str(), p.c_str());
            continue;
        }
        entry.Paths.push_back(rel);
    }
    return entry;
}

// Session n alone as one group of all its paths (no existence test).
DWORD SessionGroup(CModuleLog& log, const std::wstring& fn, const std::wstring& destination, DWORD n,
                   const wchar_t* createLine, const wchar_t* pathLine, const wchar_t* infoLine,
                   SessionFileGroup& group) {
    // Makes its own session service for each call, unlike the merge and offline-copy lookups,
    // which share one over several sessions. The group is written only after both lookups succeed,
    // so a failure leaves it as the caller passed it.
    SessPtr sess;
    DWORD rc = NewSess(log, fn.c_str(), createLine, sess);
    if (rc) return rc;
    std::wstring sessPath, root;
    std::vector<std::wstring> paths;
    rc = FindSession(log, fn, *sess, destination, n, pathLine, infoLine, root, sessPath, paths);
    if (rc) return rc;
    group.Folder = root;
    // Replaces whatever entries the group had, so the group holds exactly session n.
    group.Entries = {EntryOf(log, fn, root, n, paths, false)};
    return ERROR_SUCCESS;
}

// Adds entry to the group of root, or a new group of root.
void MergeIntoGroups(std::vector<SessionFileGroup>& groups, const std::wstring& root, SessionFileEntry entry) {
    // The pointer from FindGroup is used at once, before groups can grow. Sessions 4 and 5 in one
    // folder become one group with two entries, and so one lock, where the catalog and archive
    // lookups would make two groups.
    if (SessionFileGroup* g = FindGroup(groups, root)) {
        g->Entries.push_back(std::move(entry));
    } else {
        groups.push_back(SessionFileGroup{root, {std::move(entry)}});
    }
}

// Adds the files of session n under root (toPurge: of those set aside for a
// purge) that exist now to the groups. 0, or the lookup's code with its line
// logged (naming where and n).
DWORD AddExistingFiles(CModuleLog& log, const std::wstring& fn, IQxSess& sess, const std::wstring& root, DWORD n,
                       BOOL toPurge, const std::wstring& where, std::vector<SessionFileGroup>& groups) {
    std::vector<std::wstring> paths;
    // The lookup gets root as the caller has it; only the group's folder and the relative paths
    // use the trimmed copy below. toPurge must match the lookup that found root, or the paths are
    // sought among the wrong sessions.
    const DWORD rc = sess.GetSessInfoByNum(root, n, paths, toPurge);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Fail to GetSessInfoByNum[%s, %d]", fn.c_str(), where.c_str(), n);
        return rc;
    }
    const std::wstring folder = WithoutTrailingSeparator(root);
    MergeIntoGroups(groups, folder, EntryOf(log, fn, folder, n, paths, true));
    return ERROR_SUCCESS;
}

}  // namespace

// ---- Backup ---------------------------------------------------------------------

QxBakSessLck::QxBakSessLck()
    : QxSessLckBase(Traits{L"QxBakSessLck", static_cast<uint32_t>(kSessLockBackup), true, false, false, false, false},
                    KeeperLog()) {}

// Looks up the sessions that the new one builds on, not the new one itself, which is why it passes
// n - 1: for session 7 with a nonzero method the search starts at session 6. Success with no
// groups means that there is nothing to lock.
DWORD QxBakSessLck::GetSessFilesFromCfg(DWORD n, DWORD m, std::vector<SessionFileGroup>& groups) {
    const std::wstring fn = Fn(L"GetSessFilesFromCfg");
    // Method 0 is answered before the number is looked at, and session 1 has no older session to
    // depend on.
    if (m == 0 || n == 1) {
        log_->Log(kLogInfo, 0, L"%s: Input full backup method, don't need to do lock", fn.c_str());
        return ERROR_SUCCESS;
    }
    // Must come before n - 1 is computed, since 0 - 1 wraps to 4294967295 in a DWORD.
    if (n == 0) {
        log_->Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input session No is 0", fn.c_str());
        return ERROR_INVALID_PARAMETER;
    }
    // The retry loop stops as soon as this is not empty, so a folder left from an earlier attempt
    // would end the retries after the first new failure.
    errorDestination_.clear();
    return ConfigGroups(*log_, fn, destination_, n - 1, groups, &errorDestination_);
}

// Expands each session in the order of the request and ends at the first that cannot be expanded.
// Unlike the catalog and restore locks it uses ExpandWithRetries directly, because it stops early
// once the folder that failed is known.
DWORD QxBakSessLck::ExpandSessions(const wchar_t* fn, const SessionLockRequest& request,
                                   std::vector<SessionFileGroup>& groups, std::vector<SessionLockHolder>& holders) {
    for (uint32_t n : request.SessionNumbers) {
        const DWORD rc = ExpandWithRetries(
            request,
            [&]() -> DWORD {
                // Collected apart for each attempt and added to groups only on success, so a
                // failed attempt leaves no partial chain behind for the next one to repeat.
                std::vector<SessionFileGroup> found;
                const DWORD r = GetSessFilesFromCfg(n, request.Method, found);
                if (r) {
                    log_->Log(kLogError, r, L"%s: Fail to GetSessFilesByNo[%d, %d, %s], err dest[%s]", fn, n,
                              request.Method, destination_.c_str(), errorDestination_.c_str());
                } else {
                    groups.insert(groups.end(), found.begin(), found.end());
                }
                // This code drives the loop: 0 ends it with success, anything else leads to the
                // stop test below.
                return r;
            },
            [&] { return !errorDestination_.empty(); });
        if (rc == ERROR_SUCCESS) continue;
        // The caller learns which folder of the chain could not be read.
        const bool known = std::any_of(holders.begin(), holders.end(), [&](const SessionLockHolder& h) {
            return h.ErrorCode == rc && plat::EqualsNoCase(h.File, destination_);
        });
        if (!known) {
            SessionLockHolder h;
            h.OP = kSessLockBackup;
            h.ErrorCode = rc;
            h.File = errorDestination_;
            holders.push_back(std::move(h));
        }
        // The sessions after this one are not tried; groups may already hold those of the sessions
        // before it.
        return rc;
    }
    return ERROR_SUCCESS;
}

// ---- Merge ----------------------------------------------------------------------

QxMergeSessLck::QxMergeSessLck()
    : QxSessLckBase(Traits{L"QxMergeSessLck", static_cast<uint32_t>(kSessLockMerge), false, true, false, true, false},
                    KeeperLog()) {}

// Only the flag differs from the base request. A merge changes the session files, so it asks for
// an exclusive lock.
LockRequest QxMergeSessLck::LibraryRequest(const SessionLockRequest& request) const {
    LockRequest r = QxSessLckBase::LibraryRequest(request);
    r.Flag = kLockExclusive;
    return r;
}

// One session service serves all the numbers. A session is sought among the live ones first and
// then among those set aside for a purge, so a merge can also lock sessions that were already
// moved there. A number found in neither place ends the expansion with the second lookup's code.
DWORD QxMergeSessLck::GetLckSessFilesByNo(const std::vector<uint32_t>& sessions,
                                          std::vector<SessionFileGroup>& groups) {
    const std::wstring fn = Fn(L"GetLckSessFilesByNo");
    SessPtr sess;
    DWORD rc = NewSess(*log_, fn.c_str(), L"%s: Fail to QxCreateIQxSess", sess);
    if (rc) return rc;
    for (uint32_t n : sessions) {
        std::wstring sessPath, root;
        // Declared inside the loop, so each session starts as a live one again.
        BOOL purge = FALSE;
        // A failure here is logged as verbose only, because the second lookup may still find the
        // session; just a failure of both is an error.
        rc = sess->GetSessPathByNum(destination_, n, sessPath, root, FALSE);
        if (rc) {
            log_->Log(kLogVerbose, rc, L"%s: Cannot get session path for[%d] from[%s], check the ToPurge path",
                      fn.c_str(), n, destination_.c_str());
            rc = sess->GetSessPathByNum(destination_, n, sessPath, root, TRUE);
            if (rc) {
                log_->Log(kLogError, rc, L"%s: Fail to get session path for [%d] from[%s]", fn.c_str(), n,
                          destination_.c_str());
                return rc;
            }
            log_->Log(kLogInfo, 0, L"%s: The session[%s] under[%s] is to be purged", fn.c_str(), sessPath.c_str(),
                      root.c_str());
            // Carries the place where the session was found into AddExistingFiles, which must look
            // for the files in the same set.
            purge = TRUE;
        }
        rc = AddExistingFiles(*log_, fn, *sess, root, n, purge, destination_, groups);
        if (rc) return rc;
    }
    return ERROR_SUCCESS;
}

DWORD QxMergeSessLck::ExpandSessions(const wchar_t* fn, const SessionLockRequest& request,
                                     std::vector<SessionFileGroup>& groups, std::vector<SessionLockHolder>& holders) {
    // No retries here, unlike the locks that read the configuration file: the first failing
    // session ends the request, and no holder is added for it.
    const DWORD rc = GetLckSessFilesByNo(request.SessionNumbers, groups);
    if (rc) log_->Log(kLogError, rc, L"%s: Fail to GetLckSessFilesByNo[%s]", fn, destination_.c_str());
    return rc;
}

// ---- Catalog ----------------------------------------------------------------------

QxCatalogSessLck::QxCatalogSessLck()
    : QxSessLckBase(
          Traits{L"QxCatalogSessLck", static_cast<uint32_t>(kSessLockCatalog), false, false, false, false, true},
          KeeperLog()) {}

// Depends on eachAlone_, which ExpandSessions sets, so it must run after the expansion of the same
// request; before it, the flag would follow the previous request. Sessions locked alone are locked
// exclusively, whole chains are shared.
LockRequest QxCatalogSessLck::LibraryRequest(const SessionLockRequest& request) const {
    LockRequest r = QxSessLckBase::LibraryRequest(request);
    r.Flag = eachAlone_ ? kLockExclusive : kLockShared;
    return r;
}

// Null for the error folder: the catalog lock does not report it and does not cut its retries
// short for it.
DWORD QxCatalogSessLck::GetSessFilesFromCfg(DWORD n, std::vector<SessionFileGroup>& groups) {
    return ConfigGroups(*log_, Fn(L"GetSessFilesFromCfg"), destination_, n, groups, nullptr);
}

// Finds session n alone through the session services, without its older sessions, and adds a group
// only when both lookups succeeded.
DWORD QxCatalogSessLck::GetSpecSessFiles(DWORD n, std::vector<SessionFileGroup>& groups) {
    SessionFileGroup group;
    const DWORD rc = SessionGroup(*log_, Fn(L"GetSpecSessFiles"), destination_, n, L"%s: Fail to QxCreateIQxSess",
                                  L"%s: Cannot get master session path for[%d] from[%s]",
                                  L"%s: Cannot find session files for[%d] from[%s]", group);
    // One group per session, also beside a group of the same folder.
    if (rc == ERROR_SUCCESS) groups.push_back(std::move(group));
    return rc;
}

DWORD QxCatalogSessLck::ExpandSessions(const wchar_t* fn, const SessionLockRequest& request,
                                       std::vector<SessionFileGroup>& groups, std::vector<SessionLockHolder>& holders) {
    log_->Log(kLogInfo, 0, L"%s: Lock sessions under[%s], method[%d]", fn, destination_.c_str(), request.Method);
    // A copy, since the request is const and the list is sorted and trimmed below.
    std::vector<uint32_t> sessions = request.SessionNumbers;
    // Newest first, which also puts any 0 at the end, where one look at back() finds it: 3, 0, 5
    // becomes 5, 3, 0.
    std::sort(sessions.begin(), sessions.end(), std::greater<uint32_t>());
    eachAlone_ = !sessions.empty() && sessions.back() == 0;
    // Session 0 is a switch and not a session: it asks for the named sessions alone instead of
    // their chains. All zeros are removed, so 5, 3, 0 leaves 5 and 3. A request of 0 alone
    // succeeds with no groups.
    if (eachAlone_) {
        sessions.erase(std::remove(sessions.begin(), sessions.end(), 0u), sessions.end());
        for (uint32_t n : sessions) {
            const DWORD rc = GetSpecSessFiles(n, groups);
            if (rc) {
                log_->Log(kLogError, rc, L"%s: Fail to GetSpecSessFiles[%d, %s]", fn, n, destination_.c_str());
                return rc;
            }
        }
        return ERROR_SUCCESS;
    }
    // Without a 0, each session is expanded with its whole chain. The chains are not compared, so
    // sessions 5 and 3 of one chain both bring in session 3 and the ones before it.
    return ExpandEachWithRetries(
        request, sessions, groups,
        [&](DWORD n, std::vector<SessionFileGroup>& found) { return GetSessFilesFromCfg(n, found); },
        [&](DWORD n, DWORD r) {
            log_->Log(kLogError, r, L"%s: Fail to GetSessFilesByNo[%d, %d, %s]", fn, n, request.Method,
                      destination_.c_str());
        });
}

// ---- Restore ------------------------------------------------------------------------

QxRestSessLck::QxRestSessLck(int32_t type)
    : QxSessLckBase(
          Traits{L"QxRestSessLck", static_cast<uint32_t>(type), type != kSessLockRestore10, false, false, false, false},
          KeeperLog()) {}

// The same lookup as the catalog lock's chain form: n itself and the older sessions it needs.
DWORD QxRestSessLck::GetSessFilesFromCfg(DWORD n, std::vector<SessionFileGroup>& groups) {
    return ConfigGroups(*log_, Fn(L"GetSessFilesFromCfg"), destination_, n, groups, nullptr);
}

DWORD QxRestSessLck::ExpandSessions(const wchar_t* fn, const SessionLockRequest& request,
                                    std::vector<SessionFileGroup>& groups, std::vector<SessionLockHolder>& holders) {
    // Keeps the order of the request. The stop test of these retries is always false, so a failing
    // session uses all ten attempts: with a TimeoutMs of 5000 there are nine pauses of 501 ms,
    // about 4.5 seconds, before its code comes back. A session 0 goes the same way, since
    // ConfigGroups refuses it each time.
    return ExpandEachWithRetries(
        request, request.SessionNumbers, groups,
        [&](DWORD n, std::vector<SessionFileGroup>& found) { return GetSessFilesFromCfg(n, found); },
        [&](DWORD n, DWORD r) {
            log_->Log(kLogError, r, L"%s: Fail to session files for[%d] from[%s]", fn, n, destination_.c_str());
        });
}

// ---- Offline copy ---------------------------------------------------------------------

QxOfCpySessLck::QxOfCpySessLck()
    : QxSessLckBase(Traits{L"QxOfCpySessLck", static_cast<uint32_t>(kSessLockOffCopy), false, false, true, true, true},
                    KeeperLog()) {}

// The codes matter to ExpandSessions: ERROR_NOT_FOUND means that the session could not be found or
// its files not listed, which may be tolerated there; ERROR_FILE_NOT_FOUND means that it is set
// aside for a purge, which always ends the request.
DWORD QxOfCpySessLck::GetSessFilesByNo(DWORD n, bool walkBack, std::vector<SessionFileGroup>& groups) {
    const std::wstring fn = Fn(L"GetSessFilesByNo");
    if (destination_.empty()) {
        log_->Log(kLogError, ERROR_BAD_ENVIRONMENT, L"%s: The backup destination is null", fn.c_str());
        return ERROR_BAD_ENVIRONMENT;
    }
    SessPtr sess;
    DWORD rc = NewSess(*log_, fn.c_str(), L"%s: Fail to QxCreateIQxSess", sess);
    if (rc) return rc;
    // Zero is never looked up: n = 0 succeeds with nothing added, and so does a walk that reaches
    // 0 without meeting a full session.
    while (n > 0) {
        std::wstring sessPath, root;
        rc = sess->GetSessPathByNum(destination_, n, sessPath, root, FALSE);
        if (rc) {
            log_->Log(kLogError, rc, L"%s: Fail to get master session path for[%d] from[%s]", fn.c_str(), n,
                      destination_.c_str());
            // Asked only to tell the two failures apart. A session found here is not locked,
            // unlike in the merge lock, which takes it.
            if (sess->GetSessPathByNum(destination_, n, sessPath, root, TRUE) == ERROR_SUCCESS) {
                log_->Log(kLogError, ERROR_FILE_NOT_FOUND, L"%s: Session[%d] is being merged under[%s]", fn.c_str(), n,
                          root.c_str());
                return ERROR_FILE_NOT_FOUND;
            }
            log_->Log(kLogError, ERROR_NOT_FOUND, L"%s: Cannot get master session path from topurge for[%d] from[%s]",
                      fn.c_str(), n, destination_.c_str());
            return ERROR_NOT_FOUND;
        }
        // Every failure to list the files becomes ERROR_NOT_FOUND, so the caller treats it like a
        // session that is not there; the real code is in the log line of AddExistingFiles.
        if (AddExistingFiles(*log_, fn, *sess, root, n, FALSE, root, groups)) return ERROR_NOT_FOUND;
        if (!walkBack) return ERROR_SUCCESS;
        // Tested after the files were added, so the full session is part of the result: from 6
        // with a full session 4 the walk adds 6, 5 and 4 and stops.
        if (sess->IsSessionFull(sessPath)) {
            log_->Log(kLogInfo, 0, L"%s: The session[%s] is a full session", fn.c_str(), sessPath.c_str());
            return ERROR_SUCCESS;
        }
        --n;
    }
    return ERROR_SUCCESS;
}

DWORD QxOfCpySessLck::ExpandSessions(const wchar_t* fn, const SessionLockRequest& request,
                                     std::vector<SessionFileGroup>& groups, std::vector<SessionLockHolder>& holders) {
    std::vector<uint32_t> sessions = request.SessionNumbers;
    // Oldest first: a 0 comes to the front, the newest session to the back, and the list of
    // missing sessions below is built in rising order, which its run test needs.
    std::sort(sessions.begin(), sessions.end());
    if (!sessions.empty() && sessions.front() == 0) {
        // Here 0 asks for the chain of the newest session: 0, 3, 7 walks back from 7, and 3 is not
        // looked up by itself. Removing a single 0 is enough, as only back() is used afterwards;
        // if that is 0 too, GetSessFilesByNo adds nothing.
        sessions.erase(sessions.begin());
        if (!sessions.empty()) {
            // No missing session is tolerated on this path: a gap anywhere in the walk, reported
            // as ERROR_NOT_FOUND, ends the request.
            const DWORD rc = GetSessFilesByNo(sessions.back(), true, groups);
            if (rc) {
                log_->Log(kLogError, rc, L"%s: Fail to GetSessFilesByNo[%d, %d, %s]", fn, sessions.back(), 1,
                          destination_.c_str());
                return rc;
            }
        }
    } else {
        std::vector<uint32_t> missing;
        for (uint32_t n : sessions) {
            const DWORD rc = GetSessFilesByNo(n, false, groups);
            // A missing session is only noted, and the others are still locked; whether the gaps
            // are acceptable is decided after the loop, when all of them are known.
            if (rc == ERROR_NOT_FOUND) {
                missing.push_back(n);
            } else if (rc) {
                log_->Log(kLogError, rc, L"%s: Fail to GetSessFilesByNo[%d, %d, %s]", fn, n, 0, destination_.c_str());
                return rc;
            }
        }
        // Sessions that are not there yet may only be the newest ones, in one run.
        for (size_t i = 1; i < missing.size(); ++i) {
            // Compares neighbours in the sorted list: 5, 6, 7 passes, while 5, 7 fails at the
            // second element. With no missing session or just one the loop does not run.
            if (missing[i] != missing[i - 1] + 1) {
                log_->Log(kLogError, ERROR_NOT_FOUND, L"%s: Sessions not found are not in one run under[%s]", fn,
                          destination_.c_str());
                return ERROR_NOT_FOUND;
            }
        }
    }
    // Having nothing to lock is not an error here; the request goes on with an empty list.
    if (groups.empty())
        log_->Log(kLogInfo, 0, L"%s: Cannot find any session files for under[%s]", fn, destination_.c_str());
    return ERROR_SUCCESS;
}

// Asks the locks in creation order and acts on the first that answers to key; its result is final,
// and later locks are not tried even when the exclusion fails.
DWORD QxOfCpySessLck::ExcludeLckFile(const wchar_t* key, const std::wstring& file) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        const std::wstring fn = Fn(L"ExcludeLckFile");
        // The same code as for a key that no lock answers to, but only this case is logged.
        if (locks_.empty()) {
            log_->Log(kLogError, ERROR_FILE_NOT_FOUND, L"%s: There is no lock yet", fn.c_str());
            return ERROR_FILE_NOT_FOUND;
        }
        for (IQxLock* lock : locks_) {
            if (!lock->IsLockOf(key)) continue;
            LockExclusion x;
            x.Kind = 0;
            x.Count = 1;
            x.Path = file;
            const DWORD rc = lock->Exclude(x);
            if (rc) {
                log_->Log(kLogError, rc, L"%s: Fail to exclude file[%s]", fn.c_str(), file.c_str());
                return rc;
            }
            log_->Log(kLogInfo, 0, L"%s: Succeed to exclude file[%s]", fn.c_str(), file.c_str());
            return ERROR_SUCCESS;
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

// ---- Archive ----------------------------------------------------------------------------

QxArchiveLck::QxArchiveLck()
    : QxSessLckBase(Traits{L"QxArchiveLck", static_cast<uint32_t>(kSessLockArchive), false, false, false, false, false},
                    std::make_unique<CModuleLog>()) {}

// The method chooses between the two uses of this class: a normal request leaves a kept lock
// behind, the release method goes through ReleaseKeptLocks with the release flag. Param is passed
// on from the request.
LockRequest QxArchiveLck::LibraryRequest(const SessionLockRequest& request) const {
    LockRequest r = QxSessLckBase::LibraryRequest(request);
    r.Param = request.Param;
    // The archive lock stays after its job, until a release takes it over.
    r.Flag = request.Method == kSessLockRelease ? kLockRelease : kLockKept;
    return r;
}

// Fills group with session n alone and does not test whether its files exist.
DWORD QxArchiveLck::GetSessFilesByNo(DWORD n, SessionFileGroup& group) {
    return SessionGroup(*log_, Fn(L"GetSessFilesByNo"), destination_, n, L"%s: Fail to get IQxSess",
                        L"%s: Fail to get session for[%d] from [%s]", L"%s: Fail to GetSessInfoByNum[%d, %s]", group);
}

// One group for each session, even for two in the same folder, so each gets a lock of its own.
// There are no retries, and the first failure ends the request.
DWORD QxArchiveLck::ExpandSessions(const wchar_t* fn, const SessionLockRequest& request,
                                   std::vector<SessionFileGroup>& groups, std::vector<SessionLockHolder>& holders) {
    for (uint32_t n : request.SessionNumbers) {
        SessionFileGroup g;
        const DWORD rc = GetSessFilesByNo(n, g);
        if (rc) {
            log_->Log(kLogError, rc, L"%s: Fail to GetSessFilesByNo[%d, %d, %s]", fn, n, request.Method,
                      destination_.c_str());
            return rc;
        }
        groups.push_back(std::move(g));
    }
    return ERROR_SUCCESS;
}

DWORD QxArchiveLck::LockGroups(const wchar_t* fn, const SessionLockRequest& request,
                               const std::vector<SessionFileGroup>& groups, std::vector<SessionLockHolder>& holders) {
    // A release cannot use the base steps, because there a refusal ends the request, while here it
    // is the way to learn which locks are to be taken over.
    if (request.Method == kSessLockRelease) return ReleaseKeptLocks(fn, request, groups, holders);
    return QxSessLckBase::LockGroups(fn, request, groups, holders);
}

// Works in two passes. The first tries to lock each group, so that the refusals name the locks now
// on the files; the second takes over the archive locks among them by name. Nothing is taken over
// until every group has been tried, so an error in the first pass leaves the kept locks as they
// were.
DWORD QxArchiveLck::ReleaseKeptLocks(const wchar_t* fn, const SessionLockRequest& request,
                                     const std::vector<SessionFileGroup>& groups,
                                     std::vector<SessionLockHolder>& holders) {
    // One request serves all groups, as LockGroup sets the parts that belong to a group each time.
    LockRequest lr = LibraryRequest(request);
    std::vector<std::wstring> names;
    for (const SessionFileGroup& group : groups) {
        IQxLock* lock = nullptr;
        std::vector<LockHolder> refused;
        bool created = false;
        const DWORD rc = LockGroup(fn, lr, group, &lock, refused, &created);
        // Tested before the refusal code, because the code of a failed creation must not be read
        // as a refusal: refused would name no holders. LockGroup has already logged it.
        if (rc && !created) return rc;
        // The expected outcome for a group with a kept lock. A refusal by jobs of other kinds
        // alone is not an error either; it just adds no name.
        if (rc == ERROR_LOCK_FAILED) {
            // Only archive locks are released here; nothing else is ours to end.
            for (const LockHolder& h : refused) {
                if (h.Operation == static_cast<uint32_t>(kSessLockArchive))
                    names.push_back(h.LockName);
                else
                    log_->Log(kLogInfo, 0, L"%s: [%s] is held by a job of kind %d, left alone", fn,
                              group.Folder.c_str(), h.Operation);
            }
            continue;
        }
        // Any other code is a real failure: what this object holds is unlocked before the refusal
        // is reported.
        if (rc) {
            UnLckSess();
            ReportRefusal(fn, rc, group.Folder, refused, holders);
            return rc;
        }
    }
    // The locks of the first pass have done their work, whether granted or refused. The list is
    // cleared right away because its pointers must not be used after Release, and from here on
    // locks_ holds only locks taken over by name.
    for (IQxLock* l : locks_) l->Release();
    locks_.clear();
    for (const std::wstring& name : names) {
        IQxLock* lock = nullptr;
        // A new library object for each name. It is added to locks_, so a lock taken over stays
        // with this object and ends with it.
        DWORD rc = NewLibraryLock(&lock);
        if (rc) {
            log_->Log(kLogError, rc, L"%s: cannot get lock handle for IQxLock", fn);
            UnLckSess();
            return rc;
        }
        // The lock library takes over only locks whose holder has ended or
        // that this process holds; a running job keeps its lock.
        rc = lock->HoldLock(name, 3);
        if (rc) {
            log_->Log(kLogError, rc, L"%s: Fail to hold lock[%s]", fn, name.c_str());
            // A failure partway also unlocks the locks taken over for the names before this one.
            UnLckSess();
            return rc;
        }
    }
    // Also reached when no archive lock was found, so a release with nothing to release succeeds.
    return ERROR_SUCCESS;
}

}  // namespace sesskeeper
