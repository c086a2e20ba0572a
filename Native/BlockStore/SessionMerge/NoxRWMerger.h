// The native disk merger: one native disk image of one session, opened alone
// (without its parents) for a merge, offering what the disk chains need:
// the block allocation entries, counting them by chain position, reading a
// block's stored record as it is stored, and writing a stored record into
// the disk (appended at the data end, or through the image's merge write,
// which may use a hole). Records are never decompressed, decrypted or
// re-encrypted on the way.
//
// A disk opened in append mode is written through the image's merge copy of
// its index (<index>.mrg) and never over a record of its last close (the
// image's SetKeepCommitted), so until it is closed with data merged set the
// disk's own files still show its own recovery point. Closing with data
// merged finishes the disk: its own index file is deleted first (it would
// no longer match the table stored at the close and is rebuilt from it on the
// next open), then the table and header are written, then the merge copy is
// deleted.
//
// Hole bookkeeping (use hole): the disk's ".holes" stack, restored from its
// backup when the disk's merge crash flag says a merge was cut off, else
// backed up; the limit of the reclaim scan from ".prg". Hole problems never
// fail a merge: the merge then runs without holes.
//
// One thread uses a merger at a time; it takes no lock.
#pragma once

#include <memory>
#include <string>

#include "Image/DynamicVHD2.h"
#include "Image/HoleStackFile.h"
#include "SessionMerge/MergeUtility.h"
#include "WinTypes.h"

class IMergeCallback;
class IEventMessage;

// The caller's pair handed to the merge and its disks (either may be null).
struct MergeCallbackPair {
    IMergeCallback* pCallback = nullptr;
    IEventMessage* pContext = nullptr;
};

// Counters of a disk's allocation entries (position 0 is the disk itself,
// position p its p-th ancestor), for a chain of a given length.
struct SiBatStat {
    ULONGLONG ullUsed;         // entries that are stored
    ULONGLONG ullTotal;        // the block count
    ULONGLONG ullLocal;        // stored at position 0
    ULONGLONG ullOldest;       // stored at a position p with p + 1 >= chain length
    ULONGLONG ullMergedUsed;   // other stored entries below the merged count
    ULONGLONG ullMerged;       // the disk's merge check point (0 without one)
    ULONGLONG ullChainLength;  // 0 = not computed
};
static_assert(sizeof(SiBatStat) == 56);

// What a disk chain needs of a disk.
class IVDiskMerger {
public:
    virtual DWORD Close() = 0;
    // Entry 0 of the image's chain: the disk itself (its header, files, index).
    virtual VHD2_DISK_ENTRY* GetDiskChain() = 0;
    virtual DWORD GetBlockCount() = 0;
    virtual MergeSessRecord GetSessInfo() = 0;
    virtual DWORD GetSIBat(DWORD block, SIBAT_ENTRY* entry) = 0;
    virtual SiBatStat* GetSiBatStat() = 0;
    // Opens the disk (a non-null path replaces the stored one). 0 also when
    // already open, and when the disk has no allocation table (it then stays
    // not initialized).
    virtual DWORD Initialize(const wchar_t* path) = 0;
    virtual bool IsInitialized() = 0;
    virtual DWORD PreProcessSiBat(SiBatStat* stats, DWORD chainLength, bool readCheckPoint) = 0;
    // *record points at the block's stored record in the merger's buffer,
    // valid until the next read. 0; 3 when the block is not stored; 4 when
    // it lies in another disk; 0x80070057 for a block out of range.
    virtual DWORD ReadBlock(BYTE** record, DWORD block, DWORD* unused) = 0;
    // Deletes the merger.
    virtual void Release() = 0;
    virtual DWORD SetSIBat(DWORD block, const SIBAT_ENTRY& entry) = 0;
    virtual void SetAppendMode(bool on) {}
    virtual void SetUseHole(bool on) = 0;
    virtual void SetDataMerged(bool on) = 0;
    virtual void SetSessInfo(const MergeSessRecord& record) = 0;
    virtual DWORD UnInitialize() = 0;
    // raw: appended at the data end; otherwise the image's merge write (old
    // place when allowed, a hole, or the data end).
    virtual DWORD WriteBlock(const BYTE* record, DWORD block, DWORD unused, bool raw) = 0;
    // Records, index and hole file durable. 0 or the code.
    virtual DWORD FlushData() = 0;
    // *out = stored entries below count whose position is below limit.
    virtual DWORD CountMergedBlocks(DWORD count, DWORD limit, DWORD* out) = 0;
    virtual std::wstring GetDiskPath() = 0;
    // The disk file's current length (mergers open as merge targets).
    virtual BOOL GetVHDCurDataSize(ULONGLONG* out) = 0;

protected:
    ~IVDiskMerger() = default;
};

class CNoxRWMerger final : public IVDiskMerger, public CDynamicVHD2 {
public:
    CNoxRWMerger(const std::wstring& diskPath, bool useHole, const MergeCallbackPair* pair);
    ~CNoxRWMerger() override;

    DWORD Close() override { return CDynamicVHD2::Close(); }
    VHD2_DISK_ENTRY* GetDiskChain() override { return m_vtDiskList.empty() ? nullptr : &m_vtDiskList[0]; }
    DWORD GetBlockCount() override { return m_dwBlockCount; }
    MergeSessRecord GetSessInfo() override { return m_session; }
    DWORD GetSIBat(DWORD block, SIBAT_ENTRY* entry) override;
    SiBatStat* GetSiBatStat() override { return &m_stat; }
    DWORD Initialize(const wchar_t* path) override;
    bool IsInitialized() override { return m_bInitialized; }
    DWORD PreProcessSiBat(SiBatStat* stats, DWORD chainLength, bool readCheckPoint) override;
    DWORD ReadBlock(BYTE** record, DWORD block, DWORD* unused) override;
    void Release() override { delete this; }
    DWORD SetSIBat(DWORD block, const SIBAT_ENTRY& entry) override;
    void SetAppendMode(bool on) override { m_bAppendMode = on; }
    void SetUseHole(bool on) override { m_bUseHole = on; }
    void SetDataMerged(bool on) override { m_bDataMerged = on; }
    void SetSessInfo(const MergeSessRecord& record) override { m_session = record; }
    DWORD UnInitialize() override;
    DWORD WriteBlock(const BYTE* record, DWORD block, DWORD unused, bool raw) override;
    DWORD FlushData() override;
    DWORD CountMergedBlocks(DWORD count, DWORD limit, DWORD* out) override;
    std::wstring GetDiskPath() override { return m_strDiskPath; }
    BOOL GetVHDCurDataSize(ULONGLONG* out) override;

    // The hole stack is used: the disk has a hole-format header (format level 16 or more).
    bool IsHoleFormatDisk();
    // Before Initialize in append mode: a merge copy of the index left by an
    // earlier run is dropped, so the merge starts from the disk's own index.
    // For merges that record no progress of their own.
    void SetDiscardMergeCopy(bool on) { m_bDiscardMergeCopy = on; }
    // The header of the open disk, changed in memory (written by the close).
    VHD2_HEADER* Header() { return m_vtDiskList.empty() ? nullptr : &m_vtDiskList[0].hdr; }
    bool HoleStackOpen() const { return m_holes.IsOpen() && m_holes.m_bEnabled; }
    ULONGLONG ScanLimit() const { return m_ullScanLimit; }

private:
    DWORD InitHoleLogic();
    DWORD RawBlockAppend(const BYTE* record, DWORD block, DWORD blockSize);

    std::wstring m_strDiskPath;
    CIndexFile* m_pSiBat = nullptr;  // the open disk's index (not owned)
    DWORD m_dwBlockSize = 0;
    DWORD m_dwBlockCount = 0;
    ULONGLONG m_ullScanLimit = ~0ull;
    bool m_bInitialized = false;
    bool m_bAppendMode = false;
    bool m_bUseHole = false;
    bool m_bDataMerged = false;
    bool m_bDiscardMergeCopy = false;
    MergeSessRecord m_session;
    MergeCallbackPair m_pair;
    SiBatStat m_stat{};
    TStackFile<_Hole> m_holes;
};
