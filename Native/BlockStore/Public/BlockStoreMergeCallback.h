// What the caller of the storage device's merge and purge hands in: the merge
// callback (implemented outside the storage library, possibly null) and the
// progress record it receives.
//
// Slot order of IMergeCallback is fixed for callers outside the library:
//   1 IsSessionBusy, 2 OnByteProgress, 3 OnSessionPurged, 4-11 the caller's
//   own (never called here), 12 IsStopped, 13 OnProgress, 14 OnMergeStart,
//   15 OnMergeEnd, 16 OnSpaceNeeded, 17 CheckFreeSpace.
// Every operation has a neutral default, so a caller implements only what it
// needs. All calls come on the merging thread.
#pragma once

#include <cstddef>

#include "WinTypes.h"

// The progress record (88 bytes, little-endian; fields not set are 0).
struct MergeProgressRecord {
    DWORD dwKind;               // 0  1 plan, 2 disk started, 3 blocks merged, 4 disk ended
    DWORD dwSessionsMerged;     // 4  kind 1: sessions merged away
    DWORD dwReserved8;          // 8
    DWORD dwSourceSession;      // 12 kind 3: session the last merged block came from
    DWORD dwChainCount;         // 16 kind 1: disk chains to merge
    DWORD dwReserved20;         // 20
    DWORD dwDiskNumber;         // 24 kinds 2 to 4
    DWORD dwReserved28;         // 28
    ULONGLONG ullStepBytes;     // 32 kind 3: bytes of this step (65,536 per block)
    ULONGLONG ullTotalBytes;    // 40 kinds 2 to 4: bytes to merge for the disk
    ULONGLONG ullDoneBytes;     // 48 kinds 3 and 4: bytes merged so far in this run
    BYTE reserved56[16];        // 56
    ULONGLONG ullPlanBytes;     // 72 kind 1: bytes to write for the whole merge
    ULONGLONG ullEarlierBytes;  // 80 kind 1: bytes merged by an earlier run
};
static_assert(sizeof(MergeProgressRecord) == 88);
static_assert(offsetof(MergeProgressRecord, dwDiskNumber) == 24);
static_assert(offsetof(MergeProgressRecord, ullStepBytes) == 32);
static_assert(offsetof(MergeProgressRecord, ullTotalBytes) == 40);
static_assert(offsetof(MergeProgressRecord, ullDoneBytes) == 48);
static_assert(offsetof(MergeProgressRecord, ullPlanBytes) == 72);
static_assert(offsetof(MergeProgressRecord, ullEarlierBytes) == 80);
// The image merge's name for the same record (its states: 2 start, 3 progress, 4 end).
using MERGE_PROGRESS = MergeProgressRecord;

// What a disk chain will write on one destination (544 bytes).
struct MergeSpaceRecord {
    BYTE reserved[16];
    ULONGLONG ullBytes;       // 16
    char16_t wszFolder[260];  // 24 zero-terminated
};
static_assert(sizeof(MergeSpaceRecord) == 544);

class IMergeCallback {
public:
    // Non-zero when the session must not be purged now.
    virtual BOOL IsSessionBusy(DWORD session) { return FALSE; }
    // The image merge's byte progress: (0, total bytes, bytes done).
    virtual void OnByteProgress(DWORD zero, ULONGLONG total, ULONGLONG done) {}
    virtual void OnSessionPurged(DWORD session, DWORD succeeded) {}
    virtual void Reserved4() {}
    virtual void Reserved5() {}
    virtual void Reserved6() {}
    virtual void Reserved7() {}
    virtual void Reserved8() {}
    virtual void Reserved9() {}
    virtual void Reserved10() {}
    virtual void Reserved11() {}
    // Non-zero asks the merge to stop; it then ends with 3.
    virtual BOOL IsStopped() { return FALSE; }
    virtual void OnProgress(MergeProgressRecord* progress) {}
    // The sessions the merge will fold, in list order. Non-zero: the merge does not start.
    virtual DWORD OnMergeStart(const DWORD* sessions, DWORD count) { return 0; }
    // Called once at the end of a started merge; its answer is the merge's result.
    virtual DWORD OnMergeEnd(BOOL succeeded) { return succeeded ? 0 : 0xFFFFFFFFu; }
    virtual void OnSpaceNeeded(MergeSpaceRecord* space) {}
    // 0 when the destination has room for the merge, else the code that ends it.
    virtual DWORD CheckFreeSpace() { return 0; }

protected:
    virtual ~IMergeCallback() = default;
};
