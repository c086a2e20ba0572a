// The purge steps that record the transaction and move and delete the
// removed sessions' files: phases 0, 1, 4, 5 and 6 (PurgeSteps.h). The data
// steps (2 and 3) are in PurgeDataSteps.cpp.
#include "Purge/PurgeSteps.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/SafeFileOps.h"
#include "Helpers/SessionLayout.h"
#include "Helpers/StoreHelpers.h"
#include "Helpers/StorePaths.h"
#include "Log/LogStream.h"
#include "NameMatch.h"
#include "Purge/SessionList.h"
#include "Text.h"

namespace {

// Carries a purge from its recorded session list to the removal of its journal, one step object
// per phase. Create turns a phase number into a step, Initialize hands it the shared objects and
// Execute does the work. Phase 0 writes each session's folders and OperationType, and the later
// steps act on that record: phase 1 from the shared markData, phases 4 to 6 from a fresh read of
// the journal. A failed operation ends its step before the next phase is recorded, so the journal
// still names the step to repeat.
#define SFAIL(code) CLogStream(__FUNCTION__, __LINE__, (code), kLogError)
// Both are macros, not functions, so that __FUNCTION__ and __LINE__ are those of the statement
// that logs.
#define SLOG(level) CLogStream(__FUNCTION__, __LINE__, 0, (level))

// The index is the phase number; slot 7 is the fallback name for a number outside 0 to 6.
const wchar_t* const kPhaseNames[8] = {L"Build Tract Log",     L"Move Index",   L"Merging Data",     L"Move Data File",
                                       L"Move Session Folder", L"Delete Files", L"Delete Mark File", L"Unknown"};

// Ascending by Id, so the newest session is last. Phase 0 relies on this to choose the session to
// keep, and phase 6 to find the mark.
void SortById(std::vector<MergeSessionItem>& sessions) {
    std::sort(sessions.begin(), sessions.end(),
              [](const MergeSessionItem& a, const MergeSessionItem& b) { return a.Id < b.Id; });
}

}  // namespace

// ---- CPurgeSessionStep ----------------------------------------------------------------------

const wchar_t* CPurgeSessionStep::PhaseName(int phase) {
    return (phase >= 0 && phase <= 6) ? kPhaseNames[phase] : kPhaseNames[7];
}

std::wstring CPurgeSessionStep::GetPhaseName() { return PhaseName(phase); }

// The step keeps bare pointers and owns none of them, so the objects must outlive it. A null pair
// is accepted and leaves jobLog null; the other four are tested by Ready() at the start of
// Execute.
void CPurgeSessionStep::Initialize(CMergeMark* m, MergeMarkData* d, PurgePlanEntry* e, MergeCallbackPair* pair,
                                   DestSessionTable* t) {
    mark = m;
    markData = d;
    planEntry = e;
    callbacks = pair;
    destinations = t;
    jobLog = pair ? pair->pContext : nullptr;
}

namespace {

// Gives every step class a creator of the same signature, so that Create can hold them in one
// table.
template <class Step>
CPurgeSessionStep* NewStep() {
    return new (std::nothrow) Step;
}

}  // namespace

// The caller owns the returned step and deletes it through the base class. Null can also mean that
// memory ran out, because NewStep allocates with nothrow.
CPurgeSessionStep* CPurgeSessionStep::Create(int p) {
    // The step of each phase, in phase order.
    static constexpr CPurgeSessionStep* (*kSteps[])() = {
        NewStep<CBuildTractLog>,     NewStep<CMoveIdxFile>, NewStep<CMergeData>,     NewStep<CMoveDataFile>,
        NewStep<CMoveSessionFolder>, NewStep<CDeleteFiles>, NewStep<CDeleteMarkFile>};
    if (p < 0 || p >= static_cast<int>(std::size(kSteps))) return nullptr;
    return kSteps[p]();
}

// The caller passes its own name so that the log shows the step that failed and not this helper.
// This must be a step's last action: once phase 4 has recorded 5, a resume no longer runs phase 4.
DWORD CPurgeSessionStep::RecordNextPhase(const char* function) {
    const DWORD next = static_cast<DWORD>(phase + 1);
    markData->Phase = next;
    const DWORD rc = mark->SetMergeAttibute(next, TRUE);
    if (rc) CLogStream(function, __LINE__, rc, kLogError) << "Set merge phase " << next << " failed, Error code:" << rc;
    return rc;
}

DWORD CPurgeSessionStep::ReadFresh(MergeMarkData& data, const char* function) {
    if (!mark->HasDocument()) return ERROR_INVALID_PARAMETER;
    const DWORD rc = mark->GetMarkData(data);
    if (rc) CLogStream(function, __LINE__, rc, kLogError) << "Get the merge tract log failed, Error code:" << rc;
    return rc;
}

// The system text is held in a local so that its c_str() stays valid during the call.
void CPurgeSessionStep::ReportMoveFailure(const std::wstring& source, const std::wstring& target, DWORD code,
                                          DWORD kind) {
    const std::wstring text = SystemText(code);
    LogJobActivity(jobLog, 2, kind, source.c_str(), target.c_str(), code, text.c_str());
}

void CPurgeSessionStep::ReportDeleteFailure(const std::wstring& path, DWORD code) {
    const std::wstring text = SystemText(code);
    LogJobActivity(jobLog, 2, 8, path.c_str(), code, text.c_str());
}

// ---- Phase 0: the tract log -----------------------------------------------------------------

void CBuildTractLog::GetSessionFolder(DWORD session, std::wstring& folder) {
    // The result is relative to the session's destination and has no trailing backslash, because
    // phase 4 puts the destination root in front of it. A failed or empty lookup doesn't stop the
    // purge: the folder is then taken to be the session name under VStore.
    const std::wstring dest = FindSessionDestination(*destinations, session);
    std::wstring relative;
    const DWORD rc = BLIHelper::GetSessionRelativePath(dest, session, relative);
    if (rc || relative.empty()) {
        SFAIL(rc) << "Get session relative path failed from " << dest << ", Error code:" << rc;
        folder = L"VStore\\" + SessionName(session);
        return;
    }
    while (!relative.empty() && relative.back() == L'\\') relative.pop_back();
    folder = relative;
}

DWORD CBuildTractLog::Execute() {
    if (!Ready()) return ERROR_INVALID_PARAMETER;
    markData->Phase = 0;
    // A record that already lists sessions is kept as it is; only an empty one is filled from the
    // plan entry.
    if (markData->Sessions.empty()) {
        for (DWORD id : planEntry->Sessions) {
            MergeSessionItem item;
            item.Id = id;
            GetSessionFolder(id, item.Delete.From);
            // From and To are both relative to the same destination, so phase 4's move stays
            // within one root.
            item.Delete.To = L"ToPurge\\" + SessionName(id);
            markData->Sessions.push_back(item);
        }
    }
    SortById(markData->Sessions);
    size_t removed = markData->Sessions.size();
    // With Direct 0 the newest session is kept: sessions 5, 6 and 7 give removed = 2, so 5 and 6
    // get OperationType 1 and 7 gets 0. With any other Direct all three get 1. The test of removed
    // keeps the unsigned count from wrapping below zero. The sort above must come first, as the
    // choice goes by position.
    if (planEntry->Direct == 0 && removed) --removed;
    for (size_t i = 0; i < markData->Sessions.size(); ++i) markData->Sessions[i].OperationType = i < removed ? 1 : 0;
    // The phase goes out in the same write as the sessions, in place of RecordNextPhase, so the
    // journal can't say phase 1 without the list that phase 1 needs.
    markData->Phase = 1;
    const DWORD rc = mark->SetMarkData(*markData);
    if (rc) SFAIL(rc) << "Save Session items failed, Error code:" << rc;
    return rc;
}

// ---- Phase 1: index files to ToPurge -------------------------------------------------------

DWORD CMoveIdxFile::Execute() {
    if (!Ready()) return ERROR_INVALID_PARAMETER;
    // Each destination gets its ToPurge folder before anything moves. Phase 4 moves into these
    // folders too, and phase 5 flushes every one of them.
    for (const DestSessions& d : destinations->Destinations) {
        const std::wstring folder = WithTrailingBackslash(d.Path, true) + L"ToPurge";
        const DWORD rc = CreateDurableFolder(folder);
        if (rc) {
            SFAIL(rc) << "Create directory " << folder << " failed, Error code:" << rc;
            return rc;
        }
    }
    for (const MergeSessionItem& s : markData->Sessions) {
        if (s.OperationType != 1) continue;
        const std::wstring dest = FindSessionDestination(*destinations, s.Id);
        std::wstring source, target;
        // The last argument picks the place: 0 for the index file's normal path, 1 for its path
        // under ToPurge. Phase 5 asks with 1 to find the same file again.
        BLIHelper::GetSessionIndexPath(dest, s.Id, source, 0);
        BLIHelper::GetSessionIndexPath(dest, s.Id, target, 1);
        // No single move is journaled here, so after a cut the loop starts again from the first
        // session and depends on a repeated move succeeding.
        const DWORD rc = BLIHelper::SafeMoveFile(source, target, nullptr, 3, 1000);
        if (rc) {
            SFAIL(rc) << "Move " << source << " to " << target << " failed, Error code:" << rc;
            ReportMoveFailure(source, target, rc, 9);
            return rc;
        }
        SLOG(4) << "Moved " << source << " to " << target;
    }
    return RecordNextPhase(__FUNCTION__);
}

// ---- Phase 4: session folders to ToPurge and the session list ------------------------------

DWORD CMoveSessionFolder::Execute() {
    if (!Ready()) return ERROR_INVALID_PARAMETER;
    MergeMarkData data;
    // The list comes from the journal and not from markData, so the step acts on what was really
    // recorded.
    if (DWORD rc = ReadFresh(data, __FUNCTION__)) return rc;
    for (const MergeSessionItem& s : data.Sessions) {
        if (s.OperationType != 1) continue;
        const std::wstring root = FindSessionDestination(*destinations, s.Id);
        const std::wstring source = root + s.Delete.From;
        const std::wstring target = root + s.Delete.To;
        DWORD status = 0;
        DWORD rc = mark->GetSessionDeleteStatus(s.Id, &status);
        if (rc) {
            SFAIL(rc) << "Get session delete path " << source << " status failed, Error code:" << rc;
            return rc;
        }
        // The journal keeps a status per session; one that reads 2 is passed over, so a resumed
        // step goes on with the folders still to be moved.
        if (status == 2) continue;
        rc = BLIHelper::SafeMoveFile(source, target, L"_bak", 5, 1000);
        if (rc) {
            SFAIL(rc) << "Move " << source << " to " << target << " failed, Error code:" << rc;
            ReportMoveFailure(source, target, rc, 9);
            return rc;
        }
        SLOG(2) << "Moved " << source << " to " << target;
        // Recorded only after the move. A cut between the two repeats the move, while the opposite
        // order could leave a folder behind that the journal calls moved.
        rc = mark->SetSessionDeleted(s.Id);
        if (rc) {
            SFAIL(rc) << "Set session move path " << source << " state failed, Error code:" << rc;
            return rc;
        }
    }
    // The session list follows the removal. Each change is complete in itself
    // and repeating it is harmless, so a cut here redoes it on resume; a
    // failed change fails the step before the phase is recorded.
    DWORD first = 0, last = 0;
    // The order is the one phase 0 saved, so these are the lowest and highest Ids, with the kept
    // session, if there is one, as last. Zero stands for no session in the tests below.
    if (!data.Sessions.empty()) {
        first = data.Sessions.front().Id;
        last = data.Sessions.back().Id;
    }
    // Taken outside the lambda so that its log lines carry this method's name.
    const char* const function = __FUNCTION__;  // the lambda's own is operator()
    auto removeItems = [&](DWORD a, DWORD b) -> DWORD {
        const DWORD rc = DeletePurgedSessionItems(a, b);
        if (rc)
            CLogStream(function, __LINE__, rc, kLogError)
                << "Delete sessions  [" << a << " ~ " << b << "] failed, Error code:" << rc;
        return rc;
    };
    // When a session is kept, the list item of the first takes the number of the last. For
    // sessions 5, 6 and 8 the update gets old number 5 and new number 8, and the loop below then
    // removes only 6, as (6, 6). With two sessions the loop has nothing to do.
    if (planEntry->Direct == 0 && first && last) {
        const DWORD rc = UpdatePurgedSessionItem(first, last);
        if (rc) {
            SLOG(2) << "Update session [" << first << "] to session [" << last << "] failed, Error code:" << rc;
            if (DWORD del = removeItems(first, last)) return del;
        } else {
            SLOG(2) << "Update session [" << first << "] to session [" << last << "] succeeded";
            // One by one: sessions of another chain may lie between them.
            for (size_t i = 1; i + 1 < data.Sessions.size(); ++i)
                if (DWORD del = removeItems(data.Sessions[i].Id, data.Sessions[i].Id)) return del;
        }
    } else if (first || last) {
        if (DWORD del = removeItems(first, last)) return del;
    }
    return RecordNextPhase(__FUNCTION__);
}

// ---- Phase 5: deletions ----------------------------------------------------------------------

void CDeleteFiles::GetIdxFiles(const std::vector<MergeSessionItem>& sessions, std::vector<std::wstring>& paths) {
    // Pairs each removed session with every destination instead of looking up its own: two
    // sessions and three destinations give six paths. Many of these files needn't exist, so the
    // deletion has to accept a missing file. Paths are appended; the vector isn't cleared.
    for (const MergeSessionItem& s : sessions) {
        if (s.OperationType != 1) continue;
        for (const DestSessions& d : destinations->Destinations) {
            std::wstring path;
            BLIHelper::GetSessionIndexPath(d.Path, s.Id, path, 1);
            paths.push_back(path);
        }
    }
}

DWORD CDeleteFiles::Execute() {
    if (!Ready()) return ERROR_INVALID_PARAMETER;
    MergeMarkData data;
    if (DWORD rc = ReadFresh(data, __FUNCTION__)) return rc;
    std::vector<std::wstring> idx;
    GetIdxFiles(data.Sessions, idx);
    for (const std::wstring& path : idx) {
        const DWORD rc = BLIHelper::SafeDeleteFile(path, 1, 1000);
        if (rc) {
            SFAIL(rc) << "Delete Idx file " << path << " failed, Error code:" << rc;
            ReportDeleteFailure(path, rc);
            return rc;
        }
        SLOG(2) << "Deleted Idx file " << path;
    }
    // There is no OperationType test here, unlike in phase 4, so the kept session's folder under
    // ToPurge goes too. Only Delete.To is used; its live folder, Delete.From, must not appear
    // here.
    for (const MergeSessionItem& s : data.Sessions) {
        for (const DestSessions& d : destinations->Destinations) {
            const std::wstring folder = d.Path + s.Delete.To;
            const DWORD rc = BLIHelper::SafeDeleteFiles(folder, TRUE, TRUE, 10, 1000);
            if (rc) {
                SFAIL(rc) << "Delete session folder " << folder << " failed, Error code:" << rc;
                ReportDeleteFailure(folder, rc);
                return rc;
            }
            SLOG(2) << "Deleted session folder " << folder;
        }
    }
    // The deletions are durable before the journal says they are done.
    for (const DestSessions& d : destinations->Destinations) {
        // A failed flush leaves phase 5 recorded, so the deletions are repeated on resume.
        if (const DWORD synced = plat::Fs().SyncDirectory(d.Path + L"ToPurge")) {
            SFAIL(synced) << "Flush " << d.Path << "ToPurge failed, Error code:" << synced;
            return synced;
        }
    }
    return RecordNextPhase(__FUNCTION__);
}

// ---- Phase 6: the journal goes ----------------------------------------------------------

DWORD CDeleteMarkFile::DeleteOtherLikeMarkFile(const std::wstring& path) {
    // The folder is joined directly to each file name below, so it must end with its separator.
    const std::wstring folder = GetFolderOfPath(path);
    std::vector<plat::DirEntry> entries;
    const DWORD rc = plat::Fs().List(folder, &entries);
    // A folder that isn't there holds no copies, which counts as success.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return 0;
    if (rc) {
        SFAIL(rc) << "Cannot find files on " << folder << "CheckPointMark*"
                  << ", Error code:" << rc;
        return rc;
    }
    for (const auto& e : entries) {
        if (e.info.IsDirectory() || !MatchesSearchPattern(e.name, L"CheckPointMark*")) continue;
        // The mark itself matches the pattern as well and must be left for the caller, which
        // deletes it last. Case is ignored because the listed name may be spelled differently from
        // the built path.
        if (plat::EqualsNoCase(folder + e.name, path)) continue;
        BLIHelper::SafeDeleteFile(folder + e.name, 1, 1000);
    }
    // Old marks that come back after a crash are only older copies: the newest one decides.
    if (const DWORD synced = plat::Fs().SyncDirectory(folder))
        SFAIL(synced) << "Flush " << folder << " failed, Error code:" << synced;
    return 0;
}

// Records no next phase, since the journal that would hold it is what gets deleted. The sessions
// must be read before that, because the newest one's destination tells where the mark lies.
DWORD CDeleteMarkFile::Execute() {
    if (!Ready()) return ERROR_INVALID_PARAMETER;
    MergeMarkData data;
    if (DWORD rc = ReadFresh(data, __FUNCTION__)) return rc;
    SortById(data.Sessions);
    // Without a session there is no destination to look up, and back() on an empty vector would be
    // undefined.
    if (data.Sessions.empty()) return 0;
    std::wstring path;
    GetCheckPointMarkPath(FindSessionDestination(*destinations, data.Sessions.back().Id), path);
    // The copies beside the mark go first, so a cut leaves the mark itself
    // (phase 6 recorded: only this step runs again), never an older copy alone.
    DeleteOtherLikeMarkFile(path);
    const DWORD rc = BLIHelper::SafeDeleteFile(path, 1, 1000);
    if (rc)
        SFAIL(rc) << "Delete mark file " << path << " failed, Error code:" << rc;
    else
        SLOG(2) << "Deleted mark file " << path;
    return rc;
}
