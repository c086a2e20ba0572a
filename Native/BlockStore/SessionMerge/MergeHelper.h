// The merge driver: MergeSessions folds a range of consecutive sessions of a
// destination into the range's last session (the target). For every disk the
// target's backup closed, one disk chain (DiskChain.h) merges the range's
// disks into one disk in the target's folder; then the other sessions of the
// range lose their folders and index files, and the target's link files name
// the session before the range as parent (or none).
//
// Merge types: 1 and 3 newer into older (CN2ODiskChain), 2 older into newer
// (CO2NDiskChain), 4 removes the sessions of the range without merging data;
// disks in VHD format are merged by CVhdDiskChain for types 1 to 3.
//
// On disk a merge of S1 < ... < Sn goes through these states:
//   1. all index files in Index;
//   2. the index files of S1..Sn-1 moved to ToPurge\S%010u.idx_step1 (hidden
//      from the enumeration); from here a cut-off merge is continued by
//      MergeSessions with first = last = 0, which finds those sessions and the
//      one after them;
//   3. the chains merge, keeping their own progress marks (DiskChain.h);
//   4. the folders of S1..Sn-1 removed, their step-1 index files deleted.
//
// The step-1 name is shared: the purge transaction (with its journal
// CheckPointMark) and the purge by phases (its queue) put index files there
// too, and every reader takes such a file for a session under merge or
// purge. The driver tells its own apart by its journal,
// ToPurge\MergeSessionsMark (one line "S%010u" per session it hides), written
// whole before the first index file moves and deleted after the last step
// file went. So:
//   - a resume (first = last = 0) continues only the sessions its journal
//     lists; without a journal step files are another road's and are left
//     alone (nothing of the driver's to continue, 0);
//   - a new merge starts only while no folder of the chain holds step files
//     or the journal (ERROR_BUSY): it would hide sessions beside another
//     road's, or write over a cut merge's journal;
//   - the purge by phases keeps off step files while the journal lists a
//     session still hidden (PurgeByPhases.h), as it does while CheckPointMark
//     exists; a journal whose sessions are all back or gone (a cut before
//     the first move or after the last deletion) holds nothing.
//
// Faults mended against the plain design, each refused before any index
// file moves: a target with a disk its backup did not close (or with none
// closed), since merging would drop the older sessions' data for it; and a
// range that does not start at a full disk while a later session's native
// disk has the target's as parent (its table names blocks by their place in
// the chain, which such a merge changes). A failed merge stays failed
// whatever the callback's OnMergeEnd answers.
//
// One thread runs a merge; keeping other jobs away from the sessions is the
// caller's concern (session locks). The callback is called on this thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SessionMerge/DiskChain.h"
#include "SessionMerge/MergeUtility.h"
#include "WinTypes.h"

class IMergeCallback;
class IEventMessage;

constexpr DWORD kMergeTypeNewerIntoOlder = 1;
constexpr DWORD kMergeTypeOlderIntoNewer = 2;
constexpr DWORD kMergeTypeNewerIntoOlder2 = 3;
constexpr DWORD kMergeTypeRemoveOnly = 4;
// A merge stopped through the callback.
constexpr DWORD kMergeStopped = 3;

// 0 on success; 3 when stopped; 0x80070057 for an empty range or a bad type;
// 0xF0000002 for a link file that cannot be opened or a target disk its
// backup did not close; else the failing step's code.
DWORD MergeSessions(const std::wstring& root, DWORD first, DWORD last, IMergeCallback* callback, IEventMessage* context,
                    DWORD type);

// The merge driver's journal in the ToPurge folder of a destination folder.
std::wstring MergeDriverJournalPath(const std::wstring& folder);
// True when the merge driver's journal in a folder of root's chain lists a
// session whose step-1 file is still there (also for a journal that does not
// read): those step files are a cut merge's, not a queue.
bool MergeDriverHoldsSessions(const std::wstring& root);

class CMergeHelper {
public:
    CMergeHelper(const std::wstring& root, DWORD type, const MergeCallbackPair& pair);
    virtual ~CMergeHelper();
    CMergeHelper(const CMergeHelper&) = delete;
    CMergeHelper& operator=(const CMergeHelper&) = delete;

    virtual DWORD MergeSess(DWORD first, DWORD last);
    virtual DWORD CreateDiskChain();
    virtual DWORD ReleaseDiskChain();
    // Moves an index file from one step to another (kIdxStepDelete deletes it).
    virtual DWORD MoveIndex(const std::wstring& destFolder, DWORD session, DWORD from, DWORD to);
    virtual DWORD EnumSess2Merge(DWORD first, DWORD last);
    // The range of a cut-off merge: the sessions in ToPurge that the journal
    // lists, and the one after them.
    virtual DWORD EnumMergingSess();
    virtual DWORD EnumDisk2Merge(DWORD count);
    virtual DWORD PreMerge(DWORD first, DWORD last);
    virtual DWORD MergeAllDisk();
    virtual DWORD PreProcessDisks();
    virtual DWORD PostMerge();
    // mode 1: Index -> ToPurge step 1; mode 2: step 1 -> deleted.
    virtual DWORD MoveSessIndex(DWORD mode);
    virtual void PostMergeHook() {}
    virtual DWORD RemoveMergedSession();

    const CUtitily& Utility() const { return m_utility; }
    const std::vector<DWORD>& DisksToMerge() const { return m_vecDisks; }

private:
    bool Stopped(const char* op);
    // 0 when every link file of the target names a disk its backup closed.
    DWORD CheckTargetClosed();
    // 0 unless a later session's native disk has the target's as parent and
    // the range does not start at a full disk of it: the later session's table
    // names its blocks by their place in the chain, which the merge changes.
    DWORD CheckDependentSessions();
    // ERROR_BUSY (traced) when a folder of the chain holds step files or the
    // journal: a new merge waits for what they belong to.
    DWORD CheckNothingHidden();
    // The journal: its sessions (*exists false and 0 when there is none;
    // ERROR_FILE_CORRUPT for one that does not read); written for the merge
    // list but its last record; deleted.
    DWORD ReadJournal(std::vector<DWORD>* sessions, bool* exists);
    DWORD WriteJournal();
    DWORD DeleteJournal();

    bool m_bStarted = false;
    bool m_bNoMove = false;
    DWORD m_dwType = 0;
    DWORD m_dwFirst = 0;
    DWORD m_dwLast = 0;
    std::wstring m_strRoot;
    // The sessions of the journal of the merge being continued.
    std::vector<DWORD> m_vecJournal;
    CUtitily m_utility;
    std::vector<DWORD> m_vecDisks;
    std::vector<std::unique_ptr<CDiskChain>> m_vecChains;
    MergeCallbackPair m_pair;
    IMergeCallback* m_pCallback = nullptr;
    IEventMessage* m_pContext = nullptr;
};
