// The purge transaction: SafePurgeSession removes the sessions from a start
// to an end session of a destination, by merging them (the newest session of
// each batch survives and receives the data of the others) or by deleting
// them outright (method 4).
//
// A plan splits the range into entries; each entry runs its phases, one step
// object per phase (PurgeSteps.h), and journals them in the destination's
// merge mark (MergeMark.h), so a purge cut off by a crash or a stop is resumed
// at its recorded phase when the same range is purged again.
//
// Rules that keep stored data safe, beyond the plain design:
//   - the session of a crashed backup, and for a merge every session without
//     its session map (a backup cut off or still running), is left out and
//     ends the range: a merge never folds sessions across it;
//   - a journal that cannot be read stops the purge with ERROR_FILE_CORRUPT
//     and stays for repair; it is never replaced by a new one;
//   - the purge refuses (ERROR_BUSY) while the destination's purge folder
//     holds index files of sessions that another road (the merge driver, the
//     purge by phases) took out of the index and that the journal does not
//     list, and while another process holds the destination's purge mutex;
//   - a merge folds only the sessions on the chains of its end session's
//     disks (another source's sessions in the range are left where they
//     are, with their chains);
//   - a merge entry whose disks do not start at a full disk inside the entry
//     is refused before anything is recorded;
//   - a direct delete cut off is finished from its own journal (the sessions
//     it already deleted cannot be found any more), not started anew;
//   - a merge whose start session is no longer found (a batched merge cut
//     off after its first batches merged it away) merges the sessions still
//     there from the start to the end, so the same purge run again finishes
//     the batches that are left; a delete, or a merge whose start session is
//     left out as unusable, takes the end session alone.
//
// One thread runs a purge; the callback and the job context are called on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Merge/MergeCallback.h"
#include "Purge/MergeMark.h"
#include "SessionMerge/NoxRWMerger.h"
#include "WinTypes.h"

class IEventMessage;
namespace plat {
class NamedEvent;
class NamedMutex;
}  // namespace plat

constexpr DWORD kPurgeMethodDelete = 4;
// The registry key of the purge's values and the session list's value name.
inline constexpr const wchar_t* kQxBackupDllKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\QxBackupDll";
inline constexpr const wchar_t* kSessionListValue = L"SessionList";

struct DestSessionItem {
    DWORD Session = 0;
    DWORD Zero = 0;
};
static_assert(sizeof(DestSessionItem) == 8);

struct DestSessions {
    std::wstring Path;  // ends with a backslash
    std::vector<DestSessionItem> Sessions;
};

struct DestSessionTable {
    std::vector<DestSessions> Destinations;
    std::vector<DWORD> AllSessions;  // ascending
};

struct PurgePlanEntry {
    DWORD Direct = 0;  // 1 delete directly, 0 merge
    std::vector<DWORD> Sessions;
};

// The purge holds the destination's purge mutex (its lock name + "__P")
// while it runs and watches the destination's stop event between plan
// entries and between steps; stopped there it returns 3 and its journal
// resumes it later.
//
// 0 on success; 87 for no root; -1 when no session is left or the end
// session is unknown; ERROR_FILE_CORRUPT for an unreadable journal;
// ERROR_BUSY while another purge road's journal exists, another purge of the
// destination runs or a backup or restore holds it (its "__BR" mutex); 3 when
// stopped; else the code of the step that failed.
DWORD SafePurgeSession(DWORD method, const wchar_t* root, DWORD start, DWORD end, DWORD maxMerged,
                       IMergeCallback* callback, IEventMessage* context);

// The destination's purge mutex (its lock name + "__P"), held while the
// object lives, and the stop event through which a starting backup or
// restore asks the holder to stop (reset when taken).
class CPurgeExclusion {
public:
    CPurgeExclusion() = default;
    ~CPurgeExclusion();
    CPurgeExclusion(const CPurgeExclusion&) = delete;
    CPurgeExclusion& operator=(const CPurgeExclusion&) = delete;
    // For the destination of session under root (with a trailing backslash):
    // 0; ERROR_BUSY while another process holds the mutex, or a backup or
    // restore holds the destination (its "__BR" mutex; not looked at with
    // inUseToo, for a caller that is that backup or restore); else the code
    // of the named object that failed.
    DWORD Take(const std::wstring& root, DWORD session, bool inUseToo = false);
    bool StopRequested() const;

private:
    std::unique_ptr<plat::NamedMutex> m_purge;
    std::unique_ptr<plat::NamedEvent> m_stop;
};

// The caller's merge callback (may be null), which also answers stopped once
// the exclusion's stop event is signalled.
class CStopWatchingCallback final : public IMergeCallback {
public:
    CStopWatchingCallback(IMergeCallback* inner, const CPurgeExclusion& exclusion)
        : m_inner(inner), m_exclusion(exclusion) {}
    BOOL IsSessionBusy(DWORD session) override { return m_inner ? m_inner->IsSessionBusy(session) : FALSE; }
    void OnByteProgress(DWORD zero, ULONGLONG total, ULONGLONG done) override {
        if (m_inner) m_inner->OnByteProgress(zero, total, done);
    }
    void OnSessionPurged(DWORD session, DWORD succeeded) override {
        if (m_inner) m_inner->OnSessionPurged(session, succeeded);
    }
    BOOL IsStopped() override;
    void OnProgress(MergeProgressRecord* progress) override {
        if (m_inner) m_inner->OnProgress(progress);
    }
    DWORD OnMergeStart(const DWORD* sessions, DWORD count) override {
        return m_inner ? m_inner->OnMergeStart(sessions, count) : 0;
    }
    DWORD OnMergeEnd(BOOL succeeded) override {
        return m_inner ? m_inner->OnMergeEnd(succeeded) : 0;  // without one the merge's own result stands
    }
    void OnSpaceNeeded(MergeSpaceRecord* space) override {
        if (m_inner) m_inner->OnSpaceNeeded(space);
    }
    DWORD CheckFreeSpace() override { return m_inner ? m_inner->CheckFreeSpace() : 0; }

private:
    IMergeCallback* m_inner;
    const CPurgeExclusion& m_exclusion;
};

// A purge cut off while it moved the merged disks into place (its journal at
// phase 3) leaves the kept session without its disk under its own name: the
// moves are finished from the journal (phase 4 recorded; the rest is left to
// the next purge) when no purge of the destination runs. Run by a session
// that opens for reading or writing, once it holds the destination (set as
// CBLISession's destination-held hook). 0 or the code of the move that failed.
DWORD FinishCutDataMoves(const std::wstring& root);

// ---- Shared by the transaction and its steps -------------------------------------------

// The root of the first destination that lists the session; "" when none.
std::wstring FindSessionDestination(const DestSessionTable& table, DWORD session);
// FindSessionDestination of the session read from a relative file path's folder.
std::wstring GetDestinationOfPath(const DestSessionTable& table, const std::wstring& relative);
// "Normally Merge" (1 to 3), "Delete Directly" (4), else the number.
std::wstring GetMergeMethodName(int method);
// TRUE when the record holds as many sessions as the list (not zero) and,
// sorted by Id, its first and last equal the list's. The recorded sessions
// are left sorted when the counts match.
BOOL IsRecordedMerge(MergeMarkData& data, const std::vector<DWORD>& sessions);
// "ToPurge" followed by the path from its first backslash on; "" without one.
std::wstring GetToPurgePath(const std::wstring& relative);
// The part after the third backslash from the end; "" when there is none.
std::wstring GetDestRelativePath(const std::wstring& full);
// Creates the folder (and its missing parents) unless it exists, and flushes
// the folder above it, so that what is moved into it next survives a power
// cut. 0 or the error.
DWORD CreateDurableFolder(const std::wstring& folder);
// The text of a Win32 code for activity entries ("" when the system has none).
std::wstring SystemText(DWORD code);

class CPurgeSession {
public:
    CPurgeSession(const std::wstring& machineId, const std::wstring& root, DWORD start, DWORD end, DWORD maxMerged,
                  IMergeCallback* callback, IEventMessage* context);
    ~CPurgeSession() = default;
    CPurgeSession(const CPurgeSession&) = delete;
    CPurgeSession& operator=(const CPurgeSession&) = delete;

    DWORD BuildPurgeSessionPlan(DWORD method, DestSessionTable& table, std::vector<PurgePlanEntry>& plan);
    DWORD ExecutePurge(const std::vector<PurgePlanEntry>& plan, DestSessionTable& table);

    DWORD GetAllSessions(const std::wstring& root, DestSessionTable& table);
    static DWORD EnumSessionsByIdx(const std::wstring& folder, std::vector<DestSessionItem>& sessions, BOOL purge);
    static BOOL IsSessionExist(const std::wstring& folder, DWORD session);
    static DWORD GetLastInvalidSessionId(const std::wstring& machineId, DWORD* session);
    // Removes the session from the first destination that lists it.
    static void FilterInvalidSession(DestSessionTable& table, DWORD session);
    static DWORD GetMergingSessions(const DestSessionTable& table, DWORD start, MergeMarkData& data,
                                    std::vector<DWORD>& merging);
    static BOOL WidenToRecordedMerge(const MergeMarkData& data, std::vector<DWORD>& range);
    // The first destination's journal that records a transaction from phase 1
    // on (its index files may be in ToPurge): true with its record.
    static bool FindUnfinishedTransaction(const DestSessionTable& table, MergeMarkData& data);
    // A merge folds only the sessions its end session's disks build on: the
    // others of the range (another chain's, another source's) are left out,
    // since merging would remove them without folding their data anywhere.
    // The range is left as it is when the end session's links cannot be read.
    static void KeepToChainOfEnd(const DestSessionTable& table, std::vector<DWORD>& range);
    static DWORD ReadTractLog(const std::wstring& path, MergeMarkData& data);
    static DWORD VerifyMarkFileVersion(CMergeMark& mark);
    static DWORD SetMarkFileVersion(CMergeMark& mark);
    static DWORD DeleteUnIntegritySession(const DestSessionTable& table, DWORD session, BOOL* found);
    // The batches of a range (plan steps 9 and 10), for tests too.
    static void BatchRange(const std::vector<DWORD>& range, DWORD maxMerged, std::vector<PurgePlanEntry>& plan);

    const MergeMarkData& MarkData() const { return m_data; }
    // Stops at the next plan entry or step once its stop event is signalled (not owned).
    void SetExclusion(const class CPurgeExclusion* exclusion) { m_exclusion = exclusion; }
    // Runs phase 3 of the journal at path when it is the recorded phase.
    DWORD FinishDataMoves(const std::wstring& path);

private:
    // The plan of the asked range over the sessions all (ascending).
    DWORD PlanRange(DWORD method, const std::vector<DWORD>& all, DestSessionTable& table,
                    std::vector<PurgePlanEntry>& plan);
    DWORD OpenReadTractLog(const std::wstring& path, BOOL create);
    DWORD OnPurgeStart(const PurgePlanEntry& entry);
    void OnPurgeEnd(DWORD code);
    DWORD BuildPurgeSteps(const PurgePlanEntry& entry, DestSessionTable& table,
                          std::vector<class CPurgeSessionStep*>& steps);
    DWORD ExecutePurgeSteps(const std::vector<CPurgeSessionStep*>& steps);
    bool StopRequested() const;
    // ERROR_BUSY when a destination of the entry holds another road's journal.
    DWORD CheckOtherRoads(const PurgePlanEntry& entry, const DestSessionTable& table, const MergeMarkData* own);

    std::wstring m_strMachineId;
    std::wstring m_strRoot;
    DWORD m_dwStart = 0;
    DWORD m_dwEnd = 0;
    DWORD m_dwMaxMerged = 0;
    DWORD m_dwMethod = 0;
    bool m_bRangeCut = false;
    bool m_bStartLeftOut = false;  // the start session is there but may not be purged
    MergeCallbackPair m_pair;
    MergeMarkData m_data;
    CMergeMark m_mark;
    PurgePlanEntry m_entry;
    const CPurgeExclusion* m_exclusion = nullptr;
};
