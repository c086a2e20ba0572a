// Disk chains: one disk (one disk number) merged across a range of sessions,
// so that afterwards one disk in the newest session's folder holds the whole
// data of the range and has the parent of the range's oldest disk.
//
//   CO2NDiskChain (older into newer): the blocks the newest disk takes from
//     older disks of the range are appended to it as stored records; it then
//     takes over the oldest disk's parent link.
//   CN2ODiskChain (newer into older): the blocks the newest disk takes from
//     newer disks are written into the oldest disk T, with restartable check
//     points; T then takes the newest disk's identity and its file name.
//   CVhdDiskChain (disks in VHD format, any merge type): each disk is merged
//     into its parent in turn, oldest first, by the disk image's own merge
//     with an undo point of the parent; the merged file keeps the child's name.
//
// Order of use: construct, CreateMergeChain, InitMergeChain, PreProcessChain,
// MergeDisk, UpdateDiskChain (the merge driver; the purge does not call it),
// UnInitMergeChain, delete.
//
// Crash safety. Until its commit point a chain changes nothing that any
// session reads: the disk that receives blocks is written through its merge
// copy of the index and never over its own records (NoxRWMerger.h). The
// commit point of an older-into-newer merge is the close of the newest disk
// (its table and header are written last); that of a newer-into-older merge
// is the rename of T over the newest disk's file (T's index and the newest
// disk's index, hole and scan files are deleted before, so no stale file
// describes the merged disk). A chain built again after a cut takes up the
// state it finds:
//   - the walk from the newest disk follows the parent identifiers, so a disk
//     that an earlier run finished (its parent now lies before the range)
//     stands alone and counts as merged before: only the link file and the
//     leftover marks are dealt with;
//   - T, finished but not yet renamed, carries the newest disk's identifier
//     and is taken as the chain's oldest disk; its check point says every
//     block is done, so only the rename is left;
//   - otherwise the check point of T (newer into older) resumes the block
//     loop, and an older-into-newer merge starts again from the newest disk's
//     own index (it records no progress).
//
// One thread uses a chain; the callback is called on it.
#pragma once

#include <string>
#include <vector>

#include "Merge/MergeCallback.h"
#include "SessionMerge/MergeUtility.h"
#include "SessionMerge/NoxRWMerger.h"
#include "WinTypes.h"

class CDiskChain {
public:
    // The merge driver's form: the driver's utility object (not owned).
    CDiskChain(DWORD disk, CUtitily* utility, const MergeCallbackPair* pair, bool noMove);
    // The purge's form: the range is enumerated by CreateMergeChain; the
    // chain never moves the merged disk itself.
    CDiskChain(DWORD disk, const std::wstring& root, DWORD first, DWORD last, const MergeCallbackPair* pair);

    virtual DWORD MergeDisk() = 0;
    virtual void EnableSessRW() = 0;
    virtual bool IsNeedMerge() { return m_bNeedMerge; }
    virtual bool IsReady() { return m_bReady; }
    virtual DWORD PreProcessChain(SiBatStat* stats);
    virtual ~CDiskChain();
    CDiskChain(const CDiskChain&) = delete;
    CDiskChain& operator=(const CDiskChain&) = delete;

    // Opens the disk of every session of the range back from the newest one,
    // while the disk file exists and is the parent of the one after it.
    // 0; 0x80070057 for an empty range or chain, or one disk that is not full
    // and was not merged before.
    virtual DWORD CreateMergeChain();
    virtual DWORD InitMergeChain();
    // The newest session's link file names the disk's new parent session.
    virtual DWORD UpdateDiskChain();
    virtual DWORD UnInitMergeChain();

    // The purge's form: the sessions of the range that the merge folds (the
    // others of the range, another chain's, are passed over). Empty: all.
    void LimitToSessions(std::vector<DWORD> sessions) { m_only = std::move(sessions); }

    // True when the chain found its disk merged by an earlier run.
    bool IsMergedBefore() const { return m_bMergedBefore; }
    DWORD DiskNumber() const { return m_dwDisk; }
    // The number of disks of the chain.
    virtual size_t Length() const { return m_vecVirtualDisk.size(); }
    IVDiskMerger* Merger(size_t i) const { return m_vecVirtualDisk[i]; }

    // Tests: the wait between two attempts of a file move (0 restores 60 s).
    static void SetMoveRetryWaitForTesting(DWORD milliseconds);

protected:
    // The purge's form enumerates the range itself, once.
    DWORD EnsureUtility();
    bool NotReady(const char* op);
    // The chain's disk file in the record's session folder; false (traced:
    // the chain ends there) when it does not exist.
    bool DiskOf(const MergeSessRecord& record, const char* op, std::wstring* path);
    // True (with the result in *rc) when MergeDisk has nothing to do: the
    // chain is not ready, needs no merge, or was merged before (its marks are
    // dropped then).
    bool NothingToMerge(const char* op, DWORD* rc);
    // Writes a block's stored record read from source into target (raw:
    // appended) and reports the block. 0 or the write's code.
    DWORD PutBlock(IVDiskMerger* source, IVDiskMerger* target, const BYTE* record, DWORD block, bool raw,
                   const char* op);
    // One MergeSpaceRecord to the callback: blocks x 65,536 bytes on folder.
    void SendSpaceNeeded(const std::wstring& folder, ULONGLONG blocks);
    bool NoNeed(const char* op);
    bool Stopped(const char* op);
    void Report(DWORD kind);
    // Deletes the marks a finished merge leaves beside the newest disk (its
    // name mark) and, when given, beside the oldest disk (check point, crash flag).
    void DropFinishedMarks(const std::wstring& newest, const std::wstring& oldest);
    // The merged disk's parent fields are the oldest disk's; the relative
    // parent path is made again for the disk's own path.
    static void RelinkParent(VHD2_HEADER& target, const VHD2_HEADER& oldest, const std::wstring& targetPath);

    std::vector<IVDiskMerger*> m_vecVirtualDisk;
    std::wstring m_strDiskFileName;
    std::wstring m_strRoot;
    DWORD m_dwDisk = 0;
    DWORD m_dwFirst = 0;
    DWORD m_dwLast = 0;
    std::vector<DWORD> m_only;
    CUtitily* m_pUtility = nullptr;
    bool m_bOwnUtility = false;
    bool m_bUseHole = false;
    bool m_bNoMove = false;
    bool m_bNeedMerge = true;
    bool m_bReady = false;
    bool m_bMergedBefore = false;
    // The merged disk has no parent (the range's oldest disk is full).
    bool m_bOldestIsFull = false;
    MergeProgressRecord m_progress{};
    MergeCallbackPair m_pair;
    IMergeCallback* m_pCallback = nullptr;
    IEventMessage* m_pContext = nullptr;
};

class CO2NDiskChain final : public CDiskChain {
public:
    using CDiskChain::CDiskChain;
    DWORD MergeDisk() override;
    void EnableSessRW() override;
    DWORD PreProcessChain(SiBatStat* stats) override;
};

class CN2ODiskChain final : public CDiskChain {
public:
    using CDiskChain::CDiskChain;
    DWORD MergeDisk() override;
    void EnableSessRW() override;
    DWORD PreProcessChain(SiBatStat* stats) override;
    // Closes every disk (T is finished) and puts T in the newest disk's place.
    DWORD MoveVDiskFile(IVDiskMerger* oldest, IVDiskMerger* newest);
};

class CVhdDiskChain final : public CDiskChain {
public:
    using CDiskChain::CDiskChain;
    DWORD CreateMergeChain() override;
    DWORD InitMergeChain() override;
    DWORD PreProcessChain(SiBatStat* stats) override;
    DWORD MergeDisk() override;
    void EnableSessRW() override {}
    DWORD UnInitMergeChain() override;
    size_t Length() const override { return m_paths.size(); }

private:
    std::vector<std::wstring> m_paths;  // oldest first
};

// Merges the differencing disk image child into its parent the way every
// caller must: the parent's merge lock, its undo point checked and taken, the
// image's merge (the merged file takes the child's name), the undo point
// removed after success. 0, 3 when stopped by the callback, 1 when stopped by
// a starting backup, else the failing step's code.
DWORD MergeImageIntoParent(const std::wstring& child, const std::wstring& parent, IMergeCallback* callback,
                           IEventMessage* context);
