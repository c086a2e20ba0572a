// The purge transaction's driver: discovery, the plan, the journal's opening
// and resume decision, and the phase machine (see PurgeSession.h).
#include "Purge/PurgeSession.h"

#include <algorithm>
#include <memory>
#include <new>
#include <set>

#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/SafeFileOps.h"
#include "Helpers/SessionLayout.h"
#include "Helpers/StoreHelpers.h"
#include "Helpers/StorePaths.h"
#include "IEventMessage.h"
#include "KernelObjects.h"
#include "Log/LogStream.h"
#include "NameMatch.h"
#include "Purge/PurgeSteps.h"
#include "Registry.h"
#include "Session/BLISession.h"
#include "Store/VHDMetaFile.h"
#include "Text.h"

namespace {

// Generic failure code of this driver. The journal's phase can also hold it, which is why the
// tests of the form "Phase >= 2" exclude it by name: compared as an unsigned number it would pass
// them.
constexpr DWORD kAllOnes = 0xFFFFFFFFu;

#define PFAIL(code) CLogStream(__FUNCTION__, __LINE__, (code), kLogError)
#define PLOG(level) CLogStream(__FUNCTION__, __LINE__, 0, (level))

// Takes its argument by value, so the caller's list keeps its order. Plan entries and journal ids
// go through here because later code reads front() and back() as the lowest and highest session.
std::vector<DWORD> SortedUnique(std::vector<DWORD> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// The ToPurge entries "S%010u.idx_step1" / "_step2" of a destination.
std::vector<DWORD> StepFileSessions(const std::wstring& dest) {
    // A session that has both a step1 and a step2 file appears twice in the result. That does no
    // harm to CheckOtherRoads, which just looks for numbers it does not own.
    std::vector<DWORD> out;
    std::vector<plat::DirEntry> entries;
    if (plat::Fs().List(dest + L"ToPurge", &entries)) return out;
    for (const auto& e : entries) {
        if (e.info.IsDirectory()) continue;
        if (!MatchesSearchPattern(e.name, L"S*.idx_step1") && !MatchesSearchPattern(e.name, L"S*.idx_step2")) continue;
        unsigned n = 0;
        // The name is upper-cased first because the S in the scan format matches only a capital.
        // "s0000000012.idx_step1" gives 12; a name without digits after the S, or with the number
        // 0, is passed over.
        if (swscanf(plat::ToUpper(e.name).c_str(), L"S%010u", &n) == 1 && n) out.push_back(n);
    }
    return out;
}

// True when the session's folder holds its session map (the backup wrote it
// at its end); sessions found only in ToPurge count as finished.
bool HasSessionMap(const std::wstring& dest, DWORD session) {
    // Only a session folder that is present but lacks the map gives false. An unresolved path, an
    // empty one or a missing folder all give true, so that a session already moved to ToPurge is
    // not taken for a cut-off backup.
    std::wstring relative;
    if (BLIHelper::GetSessionRelativePath(dest, session, relative) != 0) return true;
    if (!relative.empty() && relative.back() == L'\\') relative.pop_back();
    if (relative.empty() || !plat::PathExists(dest + relative)) return true;
    return plat::PathExists(dest + relative + L"\\SessionMap.dsc");
}

// A journal of a direct delete: every recorded session is removed.
bool IsRecordedDelete(const MergeMarkData& data) {
    // The test for an empty list is needed because all_of is true for no elements; a newly created
    // journal without sessions would otherwise count as a delete.
    return !data.Sessions.empty() && std::all_of(data.Sessions.begin(), data.Sessions.end(),
                                                 [](const MergeSessionItem& s) { return s.OperationType == 1; });
}

// Result of a purge that stopped on request. It is not zero, so it travels up through ExecutePurge
// like a failure: the remaining steps and plan entries are not run and OnPurgeEnd is not called.
constexpr DWORD kStopped = 3;

}  // namespace

// ---- Shared helpers -------------------------------------------------------------------------

std::wstring FindSessionDestination(const DestSessionTable& table, DWORD session) {
    // Returns the path of the first destination that lists the session. An empty string means that
    // none does, and callers test for it.
    for (const DestSessions& d : table.Destinations)
        for (const DestSessionItem& s : d.Sessions)
            if (s.Session == session) return d.Path;
    return std::wstring();
}

// A path without a readable session number is looked up as session 0. Index enumeration drops
// number 0, so this normally ends in an empty destination.
std::wstring GetDestinationOfPath(const DestSessionTable& table, const std::wstring& relative) {
    DWORD session = 0;
    if (GetSessionNumberByFullPath(relative, &session) != 1) session = 0;
    return FindSessionDestination(table, session);
}

std::wstring GetMergeMethodName(int method) {
    if (method >= 1 && method <= 3) return L"Normally Merge";
    if (method == 4) return L"Delete Directly";
    return plat::Format(L"%d", method);
}

// Compares the count, the lowest id and the highest id. The given list must already be sorted,
// since its front and back stand for its ends. The recorded sessions are sorted in place as a side
// effect, so a caller that needs the journal's own order has to pass a copy, as BuildPurgeSteps
// does.
BOOL IsRecordedMerge(MergeMarkData& data, const std::vector<DWORD>& sessions) {
    if (sessions.empty() || data.Sessions.size() != sessions.size()) return FALSE;
    std::sort(data.Sessions.begin(), data.Sessions.end(),
              [](const MergeSessionItem& a, const MergeSessionItem& b) { return a.Id < b.Id; });
    return data.Sessions.front().Id == sessions.front() && data.Sessions.back().Id == sessions.back();
}

// Swaps the first path component for ToPurge and keeps the rest: "Index\S0000000012.idx" becomes
// "ToPurge\S0000000012.idx". A path without a separator gives an empty string.
std::wstring GetToPurgePath(const std::wstring& relative) {
    const size_t at = relative.find(L'\\');
    if (at == std::wstring::npos) return std::wstring();
    return L"ToPurge" + relative.substr(at);
}

// Keeps the last three components of a full path by stepping back over three separators:
// "D:\Store\Dest\VStore\S1\a.dat" becomes "VStore\S1\a.dat". A path with too few components gives
// an empty string.
std::wstring GetDestRelativePath(const std::wstring& full) {
    size_t pos = full.size();
    for (int i = 0; i < 3; ++i) {
        // Guards the pos - 1 below, which would wrap around for an empty path.
        if (pos == 0) return std::wstring();
        const size_t at = full.rfind(L'\\', pos - 1);
        // A separator at index 0 or 1 belongs to the leading "\\" of a network path and is not a
        // boundary between components. For "\\srv\a\b" the third step back lands there, so the
        // result is empty.
        if (at == std::wstring::npos || at < 2) return std::wstring();
        pos = at;
    }
    if (pos + 1 >= full.size()) return std::wstring();
    return full.substr(pos + 1);
}

// Tries the single folder first and builds the whole path only if that fails. A folder that
// already exists counts as success and still has its parent synced, because an earlier run may
// have been cut between creating and syncing it.
DWORD CreateDurableFolder(const std::wstring& folderIn) {
    const std::wstring folder = WithoutSeparator(folderIn);
    if (!CreateDirectoryW(folder) && GetLastError() != ERROR_ALREADY_EXISTS) {
        const DWORD rc = CreateFolderRecursive(folder.c_str());
        if (rc) return rc;
    }
    // A new folder is an entry in its parent directory, so it is the parent that must reach the
    // disk. Without this the folder, and the journal later placed in it, could be gone after a
    // power loss.
    const std::wstring parent = GetParentDirectory(folder);
    return parent.empty() ? 0 : plat::Fs().SyncDirectory(parent);
}

std::wstring SystemText(DWORD code) {
    std::wstring text;
    GetSystemErrorText(code, text);
    return text;
}

// ---- CPurgeExclusion ------------------------------------------------------------------------

CPurgeExclusion::~CPurgeExclusion() {
    // m_purge is set here only if this object owns the mutex, because Take drops the handle when
    // another purge has it. Release therefore gives back just what was taken.
    if (m_purge) m_purge->Release();
}

// Takes the purge mutex first, then prepares the stop event, and last looks for a running backup
// or restore. The lock name comes from the folder of the given session; if that cannot be
// resolved, the usual VStore path is used instead. With inUseToo set, the check for a running job
// is skipped. A failure after the mutex was taken leaves it held until the destructor runs.
DWORD CPurgeExclusion::Take(const std::wstring& root, DWORD session, bool inUseToo) {
    std::wstring folder;
    if (!BLIHelper::GetSessionFolder(root, session, folder, TRUE)) folder = root + L"VStore\\" + SessionName(session);
    std::wstring lockName;
    if (!GetDestinationLockName(WithoutSeparator(folder), lockName)) lockName.clear();
    bool owned = false;
    m_purge = CreateAccessableMutex(lockName + kPurgeMutexSuffix, &owned);
    if (!m_purge) {
        // Falls back to a general failure when no system error is set: returning 0 would tell the
        // caller that the purge lock was taken.
        const DWORD rc = GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
        PFAIL(rc) << "CreateAccessableMutex[" << lockName << kPurgeMutexSuffix << "] failed, Error code:" << rc;
        return rc;
    }
    if (!owned) {
        // The handle must go before the return, or the destructor would release a mutex that
        // belongs to the other purge.
        m_purge.reset();
        PFAIL(ERROR_BUSY) << "Another purge of the destination is running [" << lockName << kPurgeMutexSuffix << "]";
        return ERROR_BUSY;
    }
    // The event is created and cleared before the check for a running job below. Clearing it after
    // that check could wipe out the request of a backup that had started in between.
    m_stop = CreateAccessableEvent(lockName);
    if (!m_stop) {
        const DWORD rc = GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
        PFAIL(rc) << "CreateAccessableEvent[" << PurgeStopEventName(lockName) << "] failed, Error code:" << rc;
        return rc;
    }
    // A stop request belongs to the purge it was meant for.
    m_stop->Reset();
    std::unique_ptr<plat::NamedMutex> inUse;
    // Being able to open the mutex is the sign that a job holds the destination; it is not waited
    // on. The handle is local, so it closes on return and does not itself make the destination
    // look busy.
    if (!inUseToo && plat::NamedMutex::Open(lockName + kBackupRestoreMutexSuffix, &inUse) == 0) {
        PFAIL(ERROR_BUSY) << "A backup or restore job holds the destination [" << lockName << kBackupRestoreMutexSuffix
                          << "]; the purge waits for a later run.";
        return ERROR_BUSY;
    }
    return 0;
}

// Polls with a zero timeout and so does not block. Before Take has created the event the answer is
// false.
bool CPurgeExclusion::StopRequested() const { return m_stop && m_stop->Wait(0) == WAIT_OBJECT_0; }

BOOL CStopWatchingCallback::IsStopped() {
    // The caller's own callback is asked first and may be null. The stop event is a second source,
    // so code that knows only the callback interface also notices a waiting backup or restore.
    if (m_inner && m_inner->IsStopped()) return TRUE;
    if (!m_exclusion.StopRequested()) return FALSE;
    PLOG(2) << "A backup or restore of the destination asks the merge to stop.";
    return TRUE;
}

// ---- SafePurgeSession ---------------------------------------------------------------------

DWORD SafePurgeSession(DWORD method, const wchar_t* root, DWORD start, DWORD end, DWORD maxMerged,
                       IMergeCallback* callback, IEventMessage* context) {
    // Exceptions are turned into codes at this boundary: running out of memory keeps its own code
    // and anything else becomes kAllOnes.
    if (!root || !*root) return ERROR_INVALID_PARAMETER;
    try {
        wchar_t machine[64] = {};
        // Without a readable machine text the id stays empty, and the crashed session is then
        // looked up under the base registry key.
        if (context && !context->GetText(machine, 64)) machine[0] = 0;
        PLOG(2) << "Root path        :" << root;
        PLOG(2) << "Start session    :" << start;
        PLOG(2) << "End session      :" << end;
        PLOG(2) << "Machine Id       :" << machine;
        PLOG(2) << "Merge method     :" << GetMergeMethodName(static_cast<int>(method));
        // Must come before the lock is taken, because the lock name is derived from the end
        // session: a call with 9 and 4 locks by session 9 and purges 4 to 9.
        if (start > end) std::swap(start, end);
        // One purge road at a time on a destination, and none while a backup
        // or restore holds it; a backup that starts meanwhile stops it at the
        // next step boundary (the journal keeps where it stopped).
        CPurgeExclusion exclusion;
        // The lock comes before the plan is built, since planning reads the journals and may even
        // delete remains of a session. The exclusion is declared ahead of the purge object and so
        // outlives it, which the pointer handed over by SetExclusion relies on.
        if (const DWORD taken = exclusion.Take(WithTrailingBackslash(root), end)) return taken;
        CPurgeSession purge(machine, root, start, end, maxMerged, callback, context);
        purge.SetExclusion(&exclusion);
        DestSessionTable table;
        std::vector<PurgePlanEntry> plan;
        DWORD rc = purge.BuildPurgeSessionPlan(method, table, plan);
        if (rc) {
            PFAIL(rc) << "Build purge session plan failed, Error code:" << rc;
            return rc;
        }
        rc = purge.ExecutePurge(plan, table);
        if (rc) PFAIL(rc) << "ExecutePurge failed, Error code:" << rc;
        return rc;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return kAllOnes;
    }
}

DWORD FinishCutDataMoves(const std::wstring& rootIn) {
    try {
        const std::wstring root = WithTrailingBackslash(rootIn);
        std::vector<std::wstring> folders;
        // An unreadable destination list is reported as success, so that a session that just took
        // its destination is not refused for it.
        if (BLIHelper::GetAllBackupDestinations(root, folders) != 0) return 0;
        for (std::wstring dest : folders) {
            dest = WithTrailingBackslash(dest);
            std::wstring path;
            GetCheckPointMarkPath(dest, path);
            MergeMarkData recorded;
            if (!MergeMarkExists(path) || CPurgeSession::ReadTractLog(path, recorded) != 0) continue;
            // Only a journal at phase 3 with at least two sessions is of interest here; other
            // phases are left to the next purge.
            if (recorded.Phase != 3 || recorded.Sessions.size() < 2) continue;
            std::vector<DWORD> ids;
            for (const MergeSessionItem& s : recorded.Sessions) ids.push_back(s.Id);
            ids = SortedUnique(ids);
            CPurgeExclusion exclusion;
            // The last argument is true because the calling session holds the destination already.
            // With the usual check its own hold would look like a foreign job and the moves would
            // not be finished.
            if (exclusion.Take(root, ids.back(), true) != 0) continue;  // the purge that runs finishes it
            PLOG(2) << "The purge of [" << ids.front() << " ~ " << ids.back()
                    << "] was cut while it moved the merged disks; the moves are finished from its journal.";
            // No callback is passed, so nobody is notified and nothing can stop these moves. A
            // batch limit of 0 has no effect, since no plan is built.
            CPurgeSession purge(L"", root, ids.front(), ids.back(), 0, nullptr, nullptr);
            const DWORD rc = purge.FinishDataMoves(path);
            if (rc) {
                PFAIL(rc) << "Finishing the moves of the merged disks failed, Error code:" << rc;
                return rc;
            }
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return kAllOnes;
    }
}

namespace {
// Sessions finish a purge cut in the middle of its disk moves once they hold
// their destination (the session layer knows the purge only through this).
const bool g_destinationHeldHookSet = (CBLISession::SetDestinationHeldHook(&FinishCutDataMoves), true);
}  // namespace

// ---- CPurgeSession ------------------------------------------------------------------------

DWORD CPurgeSession::FinishDataMoves(const std::wstring& path) {
    // Runs the phase 3 step alone, without a plan. The table is filled first because the step is
    // given a pointer to it.
    DestSessionTable table;
    DWORD rc = GetAllSessions(m_strRoot, table);
    if (rc == 0) rc = OpenReadTractLog(path, FALSE);
    // The phase is checked again because the caller read the journal before it held the lock. If
    // another purge has moved past phase 3 meanwhile, this returns 0 and nothing is touched.
    if (rc || m_data.Phase != 3) return rc;
    m_entry = PurgePlanEntry{};
    for (const MergeSessionItem& s : m_data.Sessions) m_entry.Sessions.push_back(s.Id);
    m_entry.Sessions = SortedUnique(m_entry.Sessions);
    std::unique_ptr<CPurgeSessionStep> step(CPurgeSessionStep::Create(3));
    if (!step) return ERROR_NOT_ENOUGH_MEMORY;
    step->Initialize(&m_mark, &m_data, &m_entry, &m_pair, &table);
    return step->Execute();
}

CPurgeSession::CPurgeSession(const std::wstring& machineId, const std::wstring& root, DWORD start, DWORD end,
                             DWORD maxMerged, IMergeCallback* callback, IEventMessage* context)
    : m_strMachineId(machineId),
      m_strRoot(root),
      m_dwStart(std::min(start, end)),
      m_dwEnd(std::max(start, end)),
      m_dwMaxMerged(maxMerged) {
    m_pair.pCallback = callback;
    m_pair.pContext = context;
}

// Lists the sessions of one destination, either from Index or, with purge set, from the step1
// files in ToPurge, and appends to the given list. A missing folder means no sessions and is not
// an error.
DWORD CPurgeSession::EnumSessionsByIdx(const std::wstring& folder, std::vector<DestSessionItem>& sessions, BOOL purge) {
    const std::wstring holder = folder + (purge ? L"ToPurge" : L"Index");
    const wchar_t* pattern = purge ? L"S*.idx_step1" : L"S*.idx";
    std::vector<plat::DirEntry> entries;
    const DWORD rc = plat::Fs().List(holder, &entries);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return 0;
    if (rc) {
        PFAIL(rc) << "Cannot find files on " << holder << L"\\" << pattern << ", Error code:" << rc;
        return rc;
    }
    // The session numbers are zero-padded to ten digits, so the order of the names is also the
    // order of the numbers.
    std::sort(entries.begin(), entries.end(),
              [](const plat::DirEntry& a, const plat::DirEntry& b) { return a.name < b.name; });
    for (const auto& e : entries) {
        if (e.info.IsDirectory() || !MatchesSearchPattern(e.name, pattern)) continue;
        const std::wstring upper = plat::ToUpper(e.name.substr(0, 260));
        unsigned n = 0;
        if (swscanf(upper.c_str(), L"S%010u", &n) != 1 || n == 0) {
            PFAIL(0) << "Cannot retrieve the session number from " << e.name;
            continue;
        }
        // An index file alone is not enough: the session's data must exist in its folder or under
        // ToPurge, or the purge would plan work on a session that is not there.
        if (IsSessionExist(folder, n))
            sessions.push_back({n, 0});
        else
            PLOG(2) << "Session " << n << " doesn't exist on " << folder;
    }
    return 0;
}

BOOL CPurgeSession::IsSessionExist(const std::wstring& folder, DWORD session) {
    std::wstring relative;
    if (BLIHelper::GetSessionRelativePath(folder, session, relative) == 0) {
        if (!relative.empty() && (relative.back() == L'\\')) relative.pop_back();
        // The test for an empty relative path matters because the destination folder itself would
        // then be checked, and any session would seem to exist.
        if (plat::PathExists(folder + relative) && !relative.empty()) return TRUE;
    }
    return plat::PathExists(folder + L"ToPurge\\" + SessionName(session)) ? TRUE : FALSE;
}

// Reads two registry values: a flag that a job crashed and the number of its session. The result
// stays 0 when the key or a value is missing or the flag is 0, so 0 means that there is no such
// session.
DWORD CPurgeSession::GetLastInvalidSessionId(const std::wstring& machineId, DWORD* session) {
    *session = 0;
    std::wstring key = kQxBackupDllKey;
    if (!machineId.empty()) key += L"\\" + machineId;
    HKEY handle = nullptr;
    // This call opens the key or creates it if absent, as a volatile key that does not survive a
    // restart. A newly created key has no values, which the queries below treat as no crash.
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_QUERY_VALUE,
                                 nullptr, &handle, nullptr);
    if (rc == ERROR_FILE_NOT_FOUND) return 0;
    if (rc) {
        PFAIL(rc) << "Open key " << key << " failed, Error code:" << rc;
        return rc;
    }
    DWORD crashed = 0, size = sizeof(crashed);
    rc = RegQueryValueExW(handle, L"IsActiveJobCrashed", nullptr, nullptr, reinterpret_cast<BYTE*>(&crashed), &size);
    if (rc || crashed == 0) {
        RegCloseKey(handle);
        if (rc == ERROR_FILE_NOT_FOUND || rc == 0) return 0;
        PFAIL(rc) << "Query "
                  << "IsActiveJobCrashed"
                  << " failed, Error code:" << rc;
        return rc;
    }
    DWORD n = 0;
    size = sizeof(n);
    rc = RegQueryValueExW(handle, L"SessionNumberActiveJobCrashed", nullptr, nullptr, reinterpret_cast<BYTE*>(&n),
                          &size);
    RegCloseKey(handle);
    if (rc == ERROR_FILE_NOT_FOUND) return 0;
    if (rc) {
        PFAIL(rc) << "Query "
                  << "SessionNumberActiveJobCrashed"
                  << " failed, Error code:" << rc;
        return rc;
    }
    *session = n;
    return 0;
}

// Removes the session from the first destination that lists it, and the destination too once it is
// empty. Both erasures invalidate the loop's iterators, so the method has to return right after
// them.
void CPurgeSession::FilterInvalidSession(DestSessionTable& table, DWORD session) {
    if (session == 0) return;
    for (auto d = table.Destinations.begin(); d != table.Destinations.end(); ++d) {
        auto hit = std::find_if(d->Sessions.begin(), d->Sessions.end(),
                                [&](const DestSessionItem& s) { return s.Session == session; });
        if (hit == d->Sessions.end()) continue;
        d->Sessions.erase(hit);
        if (d->Sessions.empty()) table.Destinations.erase(d);
        PLOG(2) << "Session [" << session << "] is invalid";
        return;
    }
}

// Does more than fill the table: it also adjusts the requested range. It may lower m_dwEnd and set
// m_bRangeCut and m_bStartLeftOut, which PlanRange reads afterwards, so it has to run before any
// planning.
DWORD CPurgeSession::GetAllSessions(const std::wstring& root, DestSessionTable& table) {
    std::vector<std::wstring> folders;
    DWORD rc = BLIHelper::GetAllBackupDestinations(root, folders);
    if (rc) {
        PFAIL(rc) << "Get destination folders failed from " << root << ", Error code:" << rc;
        return rc;
    }
    for (std::wstring folder : folders) {
        folder = WithTrailingBackslash(folder);
        PLOG(4) << "Find sessions under " << folder;
        DestSessions dest;
        dest.Path = folder;
        EnumSessionsByIdx(folder, dest.Sessions, FALSE);
        EnumSessionsByIdx(folder, dest.Sessions, TRUE);
        if (dest.Sessions.empty()) {
            PLOG(2) << "Cannot find sessions under " << folder;
            continue;
        }
        table.Destinations.push_back(std::move(dest));
    }
    // Sessions a journal records belong to its destination even when a cut
    // purge already took their index files away: its steps find them there.
    for (DestSessions& d : table.Destinations) {
        std::wstring mark;
        GetCheckPointMarkPath(d.Path, mark);
        MergeMarkData recorded;
        if (!MergeMarkExists(mark) || ReadTractLog(mark, recorded)) continue;
        // The lookup covers the whole table, so a session found in any destination is not added a
        // second time.
        for (const MergeSessionItem& s : recorded.Sessions)
            if (FindSessionDestination(table, s.Id).empty()) d.Sessions.push_back({s.Id, 0});
    }
    // Sessions that may not be purged: the one whose backup crashed and, for
    // a merge, every session whose backup never wrote its session map (cut
    // off, or still being written). Each is left out, and the range ends
    // before the first of them: a merge never folds sessions across one.
    std::vector<DWORD> unusable;
    DWORD crashed = 0;
    // A registry error is treated like no crashed session; discovery goes on without it.
    if (GetLastInvalidSessionId(m_strMachineId, &crashed) == 0 && crashed) unusable.push_back(crashed);
    // A direct delete skips this check, since a session that never got its map can still be
    // deleted; it just cannot be merged.
    if (m_dwMethod != kPurgeMethodDelete) {
        for (const DestSessions& d : table.Destinations)
            for (const DestSessionItem& s : d.Sessions)
                if (!HasSessionMap(d.Path, s.Session)) {
                    PLOG(2) << "Session [" << s.Session << "] has no session map; it is left out of the purge.";
                    unusable.push_back(s.Session);
                }
    }
    std::sort(unusable.begin(), unusable.end());
    for (DWORD n : unusable) FilterInvalidSession(table, n);
    // Remembers that the start is missing because it was filtered out. PlanRange would otherwise
    // take its absence for the trace of an earlier batch and merge the sessions after it.
    m_bStartLeftOut = std::find(unusable.begin(), unusable.end(), m_dwStart) != unusable.end();
    for (DWORD n : unusable) {
        // The list is ascending, so the first hit inside the range decides. With range 4 to 9,
        // sessions 4, 5, 6, 8, 9 and an unusable 7, the end becomes 6. If nothing usable remains
        // from the start on, the end drops below the start, perhaps to 0, and PlanRange takes that
        // as nothing to do.
        if (n <= m_dwStart || n > m_dwEnd) continue;
        DWORD below = 0;
        for (const DestSessions& d : table.Destinations)
            for (const DestSessionItem& s : d.Sessions)
                if (s.Session < n && s.Session > below) below = s.Session;
        PLOG(2) << "The purge range ends before session " << n << ": " << m_dwStart << " - " << below;
        m_dwEnd = below;
        m_bRangeCut = true;
        break;
    }
    if (table.Destinations.empty()) {
        PFAIL(kAllOnes) << "There is no any session after filtered.";
        return kAllOnes;
    }
    for (const DestSessions& d : table.Destinations)
        for (const DestSessionItem& s : d.Sessions) table.AllSessions.push_back(s.Session);
    // PlanRange needs ascending order: it runs lower_bound on this list and treats iterator
    // positions as session order.
    std::sort(table.AllSessions.begin(), table.AllSessions.end());
    return 0;
}

// Reads through a local mark object, so the journal this session has open in m_mark and m_data is
// not disturbed. The file is opened without being created, and its version is checked before its
// content is read.
DWORD CPurgeSession::ReadTractLog(const std::wstring& path, MergeMarkData& data) {
    CMergeMark mark;
    DWORD rc = mark.OpenMarkFile(path, FALSE);
    if (rc) {
        PFAIL(rc) << "Open mark file " << path << " failed, Error code:" << rc;
        return rc;
    }
    if ((rc = VerifyMarkFileVersion(mark))) return rc;
    rc = mark.GetMarkData(data);
    if (rc) PFAIL(rc) << "Read the merge tract log failed, Error code:" << rc;
    return rc;
}

DWORD CPurgeSession::VerifyMarkFileVersion(CMergeMark& mark) {
    if (!mark.HasDocument()) return ERROR_INVALID_PARAMETER;
    DWORD major = 0, minor = 0;
    DWORD rc = mark.GetVersion(&major, &minor);
    if (rc) {
        PFAIL(rc) << "Get mark file version failed";
        return rc;
    }
    // Both numbers must match exactly; a journal with a newer or older minor version is refused as
    // well.
    if (major == kMergeMarkMajor && minor == kMergeMarkMinor) return 0;
    PFAIL(kAllOnes) << "Verify mark file version failed, Major:" << major << ",Minor:" << minor;
    return kAllOnes;
}

DWORD CPurgeSession::SetMarkFileVersion(CMergeMark& mark) {
    const DWORD rc = mark.SetVersion();
    if (rc) PFAIL(rc) << "Set mark version failed, Error code:" << rc;
    return rc;
}

// Looks for the journal that names the start session. Whether one was found is told by merging,
// which stays empty otherwise; data may still hold the last journal that was read. An unreadable
// journal is logged and skipped, and the return value is 0 either way.
DWORD CPurgeSession::GetMergingSessions(const DestSessionTable& table, DWORD start, MergeMarkData& data,
                                        std::vector<DWORD>& merging) {
    for (const DestSessions& d : table.Destinations) {
        std::wstring path;
        GetCheckPointMarkPath(d.Path, path);
        if (!MergeMarkExists(path)) continue;
        const DWORD rc = ReadTractLog(path, data);
        if (rc) {
            PFAIL(rc) << "Read merge transaction log from " << path << " failed, Error code:" << rc;
            continue;
        }
        const bool holds = std::any_of(data.Sessions.begin(), data.Sessions.end(),
                                       [&](const MergeSessionItem& s) { return s.Id == start; });
        if (holds) {
            for (const MergeSessionItem& s : data.Sessions) merging.push_back(s.Id);
            std::sort(merging.begin(), merging.end());
            return 0;
        }
    }
    return 0;
}

// Drops sessions that the end session's disks do not build on, by following each disk's parent
// links backwards. With range 4, 5, 6, 7, where the disk of 7 has its parent in 6 and that one in
// 4, session 5 is left out. The range stays untouched when the destination, the folder or the disk
// names of the end session cannot be found.
void CPurgeSession::KeepToChainOfEnd(const DestSessionTable& table, std::vector<DWORD>& range) {
    if (range.size() < 2) return;
    const DWORD end = range.back();
    const std::wstring dest = FindSessionDestination(table, end);
    std::wstring folder;
    if (dest.empty() || !BLIHelper::GetSessionFolder(dest, end, folder, TRUE)) return;
    std::vector<std::wstring> names;
    if (CMergeData::GetNoxFilesFromSessionMap(WithTrailingBackslash(folder), names) != 0 || names.empty()) return;
    std::set<DWORD> chain{end};
    for (const std::wstring& name : names) {
        DWORD s = end, d = 0;
        GetDiskNumberFromPath(name, &d);
        // Each disk is followed on its own, as its number can change from one session to its
        // parent. The walk ends once it is below the range; the counter is a further bound.
        for (int guard = 0; guard < 100000 && s >= range.front(); ++guard) {
            CVHDMetaFile meta;
            // A link that cannot be read leaves the range as it is: the
            // merge's own checks refuse what cannot be merged.
            if (!meta.Open(dest, s, d)) return;
            const VHD_META_RECORD r = meta.Record();
            meta.Close();
            // A parent must have a lower session number than its child, and 0 means there is none.
            // This makes s fall with each round, so a circular link cannot keep the loop running.
            if (r.parentSession == 0 || r.parentSession >= s) break;
            s = r.parentSession;
            d = r.parentDisk;
            chain.insert(s);
        }
    }
    std::vector<DWORD> kept;
    for (DWORD n : range) {
        if (chain.count(n)) {
            kept.push_back(n);
            continue;
        }
        PLOG(2) << "Session [" << n << "] is not in the chain of session " << end
                << "; the merge leaves it where it is.";
    }
    range = std::move(kept);
}

// Returns the first journal whose transaction is under way. Phase 0 does not count, as no index
// file has been moved by then, and a phase above 6, kAllOnes included, is not resumable. The
// output is written only on success.
bool CPurgeSession::FindUnfinishedTransaction(const DestSessionTable& table, MergeMarkData& data) {
    for (const DestSessions& d : table.Destinations) {
        std::wstring path;
        GetCheckPointMarkPath(d.Path, path);
        MergeMarkData recorded;
        if (!MergeMarkExists(path) || ReadTractLog(path, recorded) != 0) continue;
        // Phase 1 on, index files may have been moved to ToPurge.
        if (recorded.Sessions.empty() || recorded.Phase < 1 || recorded.Phase > 6) continue;
        data = std::move(recorded);
        return true;
    }
    return false;
}

// Applies when the journal holds more sessions than the range asked for and work on at least one
// disk has begun. Range 4, 5, 6 with a journal of 4, 5, 6, 7 then becomes 4 to 7, which lets
// BuildPurgeSteps recognise the transaction and resume it.
BOOL CPurgeSession::WidenToRecordedMerge(const MergeMarkData& data, std::vector<DWORD>& range) {
    if (data.Sessions.size() <= range.size()) return FALSE;
    // The phase is compared as a signed number, so a disk marked with all bits set counts as -1
    // and not as begun.
    const bool begun = std::any_of(data.Vhds.begin(), data.Vhds.end(),
                                   [](const MergeVhdItem& v) { return static_cast<int32_t>(v.Phase) >= 1; });
    if (!begun) return FALSE;
    for (const MergeSessionItem& s : data.Sessions)
        if (std::find(range.begin(), range.end(), s.Id) == range.end()) range.push_back(s.Id);
    std::sort(range.begin(), range.end());
    return TRUE;
}

// Splits the range into merges of at most maxMerged sessions that overlap by one, because the
// survivor of one batch takes in the next. Sessions 1 to 7 with a limit of 3 give 1-2-3, 3-4-5 and
// 5-6-7. A limit of 0 puts everything into one batch.
void CPurgeSession::BatchRange(const std::vector<DWORD>& range, DWORD maxMerged, std::vector<PurgePlanEntry>& plan) {
    std::vector<DWORD> batch;
    for (size_t i = 0; i < range.size(); ++i) {
        batch.push_back(range[i]);
        if (maxMerged && batch.size() >= maxMerged) {
            plan.push_back({0, batch});
            batch.clear();
            // The last session of a batch is also the first of the next.
            batch.push_back(range[i]);
        }
    }
    // A single session left over is only the survivor of the previous batch, here 7, and has
    // nothing to merge with.
    if (batch.size() >= 2) plan.push_back({0, batch});
}

DWORD CPurgeSession::BuildPurgeSessionPlan(DWORD method, DestSessionTable& table, std::vector<PurgePlanEntry>& plan) {
    // Has to be set before the sessions are gathered, since GetAllSessions uses it to decide
    // whether sessions without a map are left out.
    m_dwMethod = method;
    DWORD rc = GetAllSessions(m_strRoot, table);
    if (rc) {
        PFAIL(rc) << "Get all sessions failed.";
        return rc;
    }
    if (method == kPurgeMethodDelete) {
        // A direct delete cut off is finished from its own journal: the
        // sessions it already deleted are no longer found otherwise.
        for (const DestSessions& d : table.Destinations) {
            std::wstring mark;
            GetCheckPointMarkPath(d.Path, mark);
            MergeMarkData recorded;
            if (!MergeMarkExists(mark) || ReadTractLog(mark, recorded) || !IsRecordedDelete(recorded)) continue;
            // One common session is enough: a recorded delete of 3 to 5 is taken up by a request
            // for 5 to 8. The plan then holds exactly the recorded sessions, so that the journal
            // is recognised again when the steps are built.
            const bool overlaps = std::any_of(recorded.Sessions.begin(), recorded.Sessions.end(),
                                              [&](const auto& s) { return s.Id >= m_dwStart && s.Id <= m_dwEnd; });
            if (!overlaps) continue;
            std::vector<DWORD> ids;
            for (const MergeSessionItem& s : recorded.Sessions) ids.push_back(s.Id);
            plan.push_back({1, SortedUnique(ids)});
            return 0;
        }
    }
    MergeMarkData unfinished;
    if (!FindUnfinishedTransaction(table, unfinished)) return PlanRange(method, table.AllSessions, table, plan);
    // A transaction that has begun to take its sessions out of the index is
    // finished before anything else, whichever range is asked for now: left
    // as it is, its sessions stay out of the index and half merged, and no
    // other purge may run over them.
    std::vector<PurgePlanEntry> asked;
    rc = PlanRange(method, table.AllSessions, table, asked);
    PurgePlanEntry first{IsRecordedDelete(unfinished) ? 1u : 0u, {}};
    for (const MergeSessionItem& s : unfinished.Sessions) first.Sessions.push_back(s.Id);
    first.Sessions = SortedUnique(first.Sessions);
    // If the requested plan begins with the same transaction, it is used whole, with its later
    // batches. Otherwise, and also when planning the request failed, the recorded transaction goes
    // first by itself.
    if (rc == 0 && !asked.empty() && asked.front().Direct == first.Direct && asked.front().Sessions == first.Sessions) {
        plan = std::move(asked);
        return 0;
    }
    PLOG(2) << "The journal records an unfinished purge of [" << first.Sessions.front() << " ~ "
            << first.Sessions.back() << "] at phase " << unfinished.Phase << "; it is finished first.";
    plan.push_back(first);
    std::vector<DWORD> rest;
    for (DWORD n : table.AllSessions) {
        // Works out what will be left once the recorded purge is finished. A merge of 4, 5, 6
        // removes 4 and 5 and keeps 6 as the survivor; a direct delete removes all three.
        const bool removed = std::find(first.Sessions.begin(), first.Sessions.end(), n) != first.Sessions.end() &&
                             (first.Direct || n != first.Sessions.back());
        if (!removed) rest.push_back(n);
    }
    // The end session may be one that the unfinished purge removes.
    if (std::find(rest.begin(), rest.end(), m_dwEnd) == rest.end()) return 0;
    return PlanRange(method, rest, table, plan);
}

// Turns m_dwStart and m_dwEnd into plan entries over the given ascending list. An empty plan with
// result 0 is valid and makes ExecutePurge do nothing.
DWORD CPurgeSession::PlanRange(DWORD method, const std::vector<DWORD>& all, DestSessionTable& table,
                               std::vector<PurgePlanEntry>& plan) {
    DWORD rc = 0;
    if (m_bRangeCut && m_dwEnd < m_dwStart) {
        PLOG(2) << "Nothing is left to purge before the session that may not be purged.";
        return 0;
    }
    const auto startAt = std::find(all.begin(), all.end(), m_dwStart);
    const auto endAt = std::find(all.begin(), all.end(), m_dwEnd);
    if (endAt == all.end()) {
        PFAIL(kAllOnes) << "Cannot find the session [" << m_dwEnd << "]";
        BOOL found = FALSE;
        // Planning has a side effect here: an end session unknown to the index may have left a
        // step2 file from a cut purge, and its remains are deleted now. If they were found, the
        // outcome of that deletion is the result and no entry is planned.
        rc = DeleteUnIntegritySession(table, m_dwEnd, &found);
        if (!found) return kAllOnes;
        return rc;
    }
    std::vector<DWORD> range;
    // The normal case takes everything from start to end. In the next case, with 1 to 9 requested
    // and the first batch already merged into 5, the list begins at 5, so lower_bound yields 5 to
    // 9.
    if (startAt != all.end() && startAt <= endAt) {
        range.assign(startAt, endAt + 1);
    } else if (method != kPurgeMethodDelete && !m_bStartLeftOut) {
        // A batched merge cut off after its first batches no longer finds its
        // start session (merged into the survivor of the first batch, which
        // starts the next one): the sessions still there from the start to
        // the end are the rest of that purge, and are batched as before. A
        // start session left out as unusable still leaves the end alone.
        range.assign(std::lower_bound(all.begin(), endAt, m_dwStart), endAt + 1);
    } else {
        // Only the end session remains. A delete removes just that one, while a merge gets no
        // batch from it, as BatchRange wants at least two.
        range.push_back(*endAt);
    }
    if (method == kPurgeMethodDelete) {
        plan.push_back({1, range});
        return 0;
    }
    KeepToChainOfEnd(table, range);
    MergeMarkData recorded;
    std::vector<DWORD> merging;
    rc = GetMergingSessions(table, range.front(), recorded, merging);
    if (rc) {
        PFAIL(rc) << "Get the merming sessions failed, Error code:" << rc;
        return rc;
    }
    // The same merge is already in the journal, so it is planned as one entry even if it exceeds
    // the batch limit. Splitting it would give entries that no longer match the journal.
    if (IsRecordedMerge(recorded, range)) {
        plan.push_back({0, range});
        return 0;
    }
    if (recorded.Phase == 2 && WidenToRecordedMerge(recorded, range)) {
        plan.push_back({0, range});
        return 0;
    }
    if ((recorded.Phase >= 3 && recorded.Phase != kAllOnes && !merging.empty()) ||
        (m_dwMaxMerged && !merging.empty() && merging.size() >= m_dwMaxMerged)) {
        // A recorded merge is planned from its own sessions, first.
        plan.push_back({0, merging});
        // The recorded sessions leave the range except the highest, which survives and starts the
        // next batch. With 1, 2, 3 recorded, range 1 to 7 and a limit of 3, the range becomes 3 to
        // 7 and is batched as 3-4-5 and 5-6-7.
        for (size_t i = 0; i + 1 < merging.size(); ++i) {
            auto at = std::find(range.begin(), range.end(), merging[i]);
            if (at != range.end()) range.erase(at);
        }
    }
    BatchRange(range, m_dwMaxMerged, plan);
    return 0;
}

DWORD CPurgeSession::OnPurgeStart(const PurgePlanEntry& entry) {
    if (!m_pair.pCallback) return 0;
    const std::vector<DWORD> sessions = SortedUnique(entry.Sessions);
    if (sessions.empty()) {
        PFAIL(kAllOnes) << "There is no any session to be merged.";
        return kAllOnes;
    }
    // The callback can veto: a nonzero result ends the purge before the journal is opened for this
    // entry.
    const DWORD rc = m_pair.pCallback->OnMergeStart(sessions.data(), static_cast<DWORD>(sessions.size()));
    if (rc) PFAIL(rc) << "On merge start failed, Error code:" << rc;
    return rc;
}

void CPurgeSession::OnPurgeEnd(DWORD) {
    if (!m_pair.pCallback) return;
    // A failure here is only logged, because the entry's work is already done and cannot be taken
    // back by the callback.
    const DWORD rc = m_pair.pCallback->OnMergeEnd(TRUE);
    if (rc) PFAIL(rc) << "On merge end failed, Error code:" << rc;
}

// Asked before each plan entry and before each step, so a step is not interrupted from here. Each
// step boundary is a place from which the journal can resume.
bool CPurgeSession::StopRequested() const {
    if ((m_pair.pCallback && m_pair.pCallback->IsStopped()) || (m_exclusion && m_exclusion->StopRequested())) {
        PLOG(2) << "The purge is stopped at a step boundary; the journal keeps its place.";
        return true;
    }
    return false;
}

// Runs the entries in order and ends at the first failure. The steps of an entry are built only
// when its turn comes, because BuildPurgeSteps reads the journal as the previous entry left it.
DWORD CPurgeSession::ExecutePurge(const std::vector<PurgePlanEntry>& plan, DestSessionTable& table) {
    for (const PurgePlanEntry& planned : plan) {
        const PurgePlanEntry& entry = planned;
        if (StopRequested()) return kStopped;
        DWORD rc = OnPurgeStart(entry);
        if (rc) return rc;
        std::vector<CPurgeSessionStep*> steps;
        rc = BuildPurgeSteps(entry, table, steps);
        if (rc) {
            // The list owns its steps through raw pointers, and a failed build may already have
            // added some, so they are deleted on this path too.
            for (CPurgeSessionStep* s : steps) delete s;
            PFAIL(rc) << "Build purge steps failed, Error code:" << rc;
            return rc;
        }
        rc = ExecutePurgeSteps(steps);
        for (CPurgeSessionStep* s : steps) delete s;
        if (rc) {
            PFAIL(rc) << "Execute purge steps failed, Error code:" << rc;
            return rc;
        }
        OnPurgeEnd(0);
    }
    return 0;
}

// Refuses the purge while ToPurge, on any destination in the table, holds step files of sessions
// that its own journal does not name. Those belong to another transaction, and running over them
// would mix the two.
DWORD CPurgeSession::CheckOtherRoads(const PurgePlanEntry& entry, const DestSessionTable& table,
                                     const MergeMarkData* own) {
    std::set<DWORD> mine;
    if (own)
        for (const MergeSessionItem& s : own->Sessions) mine.insert(s.Id);
    for (const DestSessions& d : table.Destinations) {
        for (DWORD n : StepFileSessions(d.Path)) {
            if (mine.count(n)) continue;
            PFAIL(ERROR_BUSY) << "Session " << n << " on " << d.Path
                              << " is taken out of the index by another merge or purge; the purge of ["
                              << entry.Sessions.front() << " ~ " << entry.Sessions.back() << "] waits for it.";
            return ERROR_BUSY;
        }
    }
    return 0;
}

// Opens the journal into m_mark and m_data, which the steps then work on. In create mode the
// folder is made durable first, then the version and an empty record are written, so that a later
// run finds a journal it can verify.
DWORD CPurgeSession::OpenReadTractLog(const std::wstring& path, BOOL create) {
    if (create) {
        const std::wstring folder = GetFolderOfPath(path);
        const DWORD rc = CreateDurableFolder(folder);
        if (rc) {
            PFAIL(rc) << "Create ToPurge folder " << folder << " failed, Error code:" << rc;
            return rc;
        }
    }
    DWORD rc = m_mark.OpenMarkFile(path, create);
    if (rc) {
        PFAIL(rc) << "Open a new mark file " << path << " failed, Error code:" << rc;
        return rc;
    }
    if (create) {
        if ((rc = SetMarkFileVersion(m_mark))) return rc;
        m_data = MergeMarkData{};
        rc = m_mark.SetMarkData(m_data);
        if (rc) PFAIL(rc) << "Save merge tract log failed, Error code:" << rc;
        return rc;
    }
    if ((rc = VerifyMarkFileVersion(m_mark))) return rc;
    // Cleared before reading, so nothing from the previous plan entry's journal can remain.
    m_data = MergeMarkData{};
    rc = m_mark.GetMarkData(m_data);
    if (rc) PFAIL(rc) << "Read the merge tract log failed, Error code:" << rc;
    return rc;
}

DWORD CPurgeSession::BuildPurgeSteps(const PurgePlanEntry& entry, DestSessionTable& table,
                                     std::vector<CPurgeSessionStep*>& steps) {
    if (entry.Sessions.empty()) {
        PFAIL(0) << "There is no sessions to be merged.";
        return 0;
    }
    // The last session decides the destination and thereby the journal: in a merge it is the
    // survivor.
    const std::wstring dest = FindSessionDestination(table, entry.Sessions.back());
    std::wstring path;
    GetCheckPointMarkPath(dest, path);
    bool resume = false;
    MergeMarkData recorded;
    bool haveRecord = false;
    if (MergeMarkExists(path)) {
        // The journal must be readable before anything else is decided: one
        // that cannot be read is the only record of a half-done purge.
        CMergeMark probe;
        DWORD rc = probe.OpenMarkFile(path, FALSE);
        if (rc == 0) rc = VerifyMarkFileVersion(probe);
        if (rc) {
            PFAIL(ERROR_FILE_CORRUPT) << "The merge mark " << path
                                      << " cannot be read; the purge stops until it is repaired, Error code:" << rc;
            return ERROR_FILE_CORRUPT;
        }
        haveRecord = probe.GetMarkData(recorded) == 0;
        // A direct delete may only resume a journal that records a delete; resuming a merge's
        // journal would skip the disk phases that it still needs.
        if (haveRecord && (entry.Direct == 0 || IsRecordedDelete(recorded))) {
            // The comparison sorts the sessions of what it is given, so it works on a copy.
            MergeMarkData copy = recorded;
            resume = IsRecordedMerge(copy, SortedUnique(entry.Sessions)) == TRUE;
        }
        // A journal that does not match the entry may be replaced only at phase 0 or 1, or when
        // its phase is kAllOnes.
        if (!resume && haveRecord && recorded.Phase >= 2 && recorded.Phase != kAllOnes) {
            // A recorded transaction that has moved data may not be dropped.
            PFAIL(ERROR_BUSY) << "The merge mark " << path << " records an unfinished purge at phase " << recorded.Phase
                              << "; it is finished first.";
            return ERROR_BUSY;
        }
    }
    // The sessions of a readable journal on this path count as our own even if it is about to be
    // replaced, since their step files come from that same transaction.
    if (DWORD rc = CheckOtherRoads(entry, table, resume || haveRecord ? &recorded : nullptr)) return rc;
    if (MergeMarkExists(path) && !resume) {
        for (const std::wstring& p : {path, path + kMarkPreviousSuffix}) {
            const DWORD rc = BLIHelper::SafeDeleteFile(p, 2, 1000);
            if (rc) {
                PFAIL(rc) << "Delete the session mark file " << p << " failed, Error code:" << rc;
                return rc;
            }
        }
    }
    DWORD rc = OpenReadTractLog(path, resume ? FALSE : TRUE);
    if (rc) {
        PFAIL(rc) << "Read session transaction log failed from " << path << ", Error code:" << rc;
        return rc;
    }
    const int recordedPhase = static_cast<int>(m_data.Phase);
    // Read as a signed number, a phase of kAllOnes becomes -1 and is refused here along with
    // anything above 6.
    if (recordedPhase < 0 || recordedPhase > 6) {
        PFAIL(kAllOnes) << "The merge phase [" << recordedPhase << "] is invalid";
        return kAllOnes;
    }
    // The steps get pointers to this member and to the journal members, not copies. This object
    // must therefore outlive them, and the steps of only one entry can be in use at a time.
    m_entry = entry;
    // Starts at the recorded phase, which is repeated in case it was cut in the middle: a journal
    // at phase 4 gives steps 4, 5 and 6. A direct delete leaves out 2 and 3, so from phase 0 it
    // runs 0, 1, 4, 5 and 6.
    for (int p = recordedPhase; p <= 6; ++p) {
        if (entry.Direct && (p == 2 || p == 3)) continue;
        CPurgeSessionStep* step = CPurgeSessionStep::Create(p);
        // Steps already in the list are freed by ExecutePurge, which receives them despite the
        // error.
        if (!step) return ERROR_NOT_ENOUGH_MEMORY;
        step->Initialize(&m_mark, &m_data, &m_entry, &m_pair, &table);
        steps.push_back(step);
    }
    return 0;
}

// The first step that fails ends the run, because later phases build on the earlier ones. A stop
// request is honoured between steps.
DWORD CPurgeSession::ExecutePurgeSteps(const std::vector<CPurgeSessionStep*>& steps) {
    for (CPurgeSessionStep* step : steps) {
        if (StopRequested()) return kStopped;
        const std::wstring name = step->GetPhaseName();
        PLOG(2) << std::wstring(48, L' ');
        PLOG(2) << "***Start phase [" << name << "].";
        const DWORD rc = step->Execute();
        if (rc) {
            PLOG(2) << "xxxEnd   phase [" << name << "], failed,[" << rc << "].";
            return rc;
        }
        PLOG(2) << "***End   phase [" << name << "], succeeded.";
    }
    return 0;
}

// Cleans up a session that is known only by a leftover step2 index file: removes that file, then
// whatever carries the session's name under VStore. The flag stays false if no destination has
// such a file or if it could not be deleted; it is true even when a later deletion fails.
DWORD CPurgeSession::DeleteUnIntegritySession(const DestSessionTable& table, DWORD session, BOOL* found) {
    *found = FALSE;
    for (const DestSessions& d : table.Destinations) {
        std::wstring step2;
        BLIHelper::GetSessionIndexPath(d.Path, session, step2, 2);
        if (!plat::PathExists(step2)) continue;
        PLOG(2) << "Find step2 idx " << step2;
        DWORD rc = BLIHelper::SafeDeleteFile(step2, 3, 1000);
        if (rc) {
            PFAIL(rc) << "Delete idx file " << step2 << " failed, Error code:" << rc;
            return rc;
        }
        *found = TRUE;
        const std::wstring vstore = d.Path + L"VStore";
        const std::wstring name = SessionName(session);
        std::vector<plat::DirEntry> entries;
        rc = plat::Fs().List(vstore, &entries);
        // A missing VStore folder is fine, as there is simply nothing more to remove.
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) {
            PFAIL(rc) << "Cannot list " << vstore << ", Error code:" << rc;
            return rc;
        }
        bool any = false;
        for (const auto& e : entries) {
            // The trailing wildcard also takes in entries whose name continues after the session
            // name, files as well as folders; folders are deleted with their content.
            if (!MatchesSearchPattern(e.name, name + L"*")) continue;
            any = true;
            const std::wstring path = vstore + L"\\" + e.name;
            rc = e.info.IsDirectory() ? BLIHelper::SafeDeleteFiles(path, TRUE, TRUE, 3, 1000)
                                      : BLIHelper::SafeDeleteFile(path, 3, 1000);
            if (rc) {
                PFAIL(rc) << "Delete Unintegrity session folder " << path << " failed, Error code:" << rc;
                return rc;
            }
            PLOG(2) << "Delete Unintegrity session folder " << path;
        }
        if (!any) PLOG(2) << "There is no session folder " << vstore << L"\\" << name;
        return 0;
    }
    return 0;
}
