// The smart copy's reader: the sectors that changed between two sessions of
// one disk, worked out from the outside disk difference object (and, for
// sessions merged into a full one, the standby functions' session bitmaps),
// as a list of changed byte ranges read piece by piece.
//
// A piece never reaches past its range nor past the disk's end: the byte
// counts handed out add up to the used sectors exactly, so a writer that stops
// at that total has written every range, the last partial block included.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "BlockStoreBitmapReader.h"
#include "Module.h"
#include "BlockStoreDiskDiff.h"
#include "WinTypes.h"

class replicationInterface_SCPY {
public:
    virtual ~replicationInterface_SCPY() = default;
    virtual uint32_t getSectorsPerBlock() = 0;
    // Back to the first range; always true.
    virtual bool rewindRanges() = 0;
    // 0 failure, 1 data read (the piece getBeginSector .. getEndSector), 2 no further range.
    virtual int32_t readNextBlock(BYTE* buffer) = 0;
    virtual uint64_t getBeginSector() = 0;
    // The first sector after the piece just read (never past its range or the disk's end).
    virtual uint64_t getEndSector() = 0;
    virtual uint64_t getCurrentBlock() = 0;
    virtual uint64_t getBlockCount() = 0;
    virtual uint64_t getUsedSectors() = 0;
    virtual uint64_t getBytesCopied() = 0;
    // True when beginSector lies in a range: reading goes on behind its block.
    virtual bool setResumePoint(uint64_t block, uint64_t beginSector) = 0;
    virtual void setStopFlag() = 0;
    virtual bool isStopFlagSet() = 0;
};

enum SmartCopyJobType : uint32_t {
    kScpyFullLink = 0,
    kScpyIncList = 1,
    kScpyIncsMerged = 2,
    kScpyMergedAndIncs = 3,
    kScpyNotSet = 4,
};

struct ScpyRange {
    int64_t offset;
    int64_t length;
};

class SmartCopy_Nox2VMDK final : public replicationInterface_SCPY {
public:
    SmartCopy_Nox2VMDK();
    ~SmartCopy_Nox2VMDK() override;
    SmartCopy_Nox2VMDK(const SmartCopy_Nox2VMDK&) = delete;
    SmartCopy_Nox2VMDK& operator=(const SmartCopy_Nox2VMDK&) = delete;

    // beginDiskPath and endDiskPath: the same disk file in the first and the
    // last session of the range (...\VStore\S%010u\<disk>). encryption: the
    // sessions' 64-byte encryption record or null. manualMode: a remote
    // standby conversion. 0; 1 for most failures; else the failed step's code.
    int32_t InitNox2VMDK(const std::wstring& beginDiskPath, const std::wstring& endDiskPath, const BYTE* encryption,
                         const bool* manualMode);

    uint32_t getSectorsPerBlock() override { return sectorsPerBlock_; }
    bool rewindRanges() override;
    int32_t readNextBlock(BYTE* buffer) override;
    uint64_t getBeginSector() override { return beginSector_; }
    uint64_t getEndSector() override { return endSector_; }
    uint64_t getCurrentBlock() override { return sectorsPerBlock_ ? beginSector_ / sectorsPerBlock_ : 0; }
    uint64_t getBlockCount() override;
    uint64_t getUsedSectors() override { return usedBytes_ / 512; }
    uint64_t getBytesCopied() override { return bytesCopied_; }
    bool setResumePoint(uint64_t block, uint64_t beginSector) override;
    void setStopFlag() override { stopFlag_.store(true); }
    bool isStopFlagSet() override { return stopFlag_.load(); }

    uint32_t JobType() const { return jobType_; }
    const std::vector<ScpyRange>& Ranges() const { return ranges_; }
    uint64_t DiskBytes() const { return diskBytes_; }
    // Turns the difference object's bitmap into the range list. 0, the bitmap's
    // code, or 0x8007000E when the work buffer cannot be had.
    DWORD InitLocalAllocRange();
    // Hands over a difference object (the object owns it from then on).
    void UseDiff(VhdTools::IVDiskDiff* diff, uint32_t sectorsPerBlock);

    // The smallest session number of the destination root; 0 also when it
    // holds none (first untouched); -1 when its sessions cannot be listed.
    static int32_t GetFirstSessNumInLink(const std::wstring& destinationRoot, uint32_t* first);
    // A relative parent path ("..\S0000000003\disk.Nox", ".\x") made absolute
    // against the folder of currentFile; FALSE when it climbs above the root.
    static BOOL GetAbsPathByRel(std::wstring& path, const std::wstring& currentFile);

private:
    DWORD Init_incs(const std::wstring* basePath, const std::wstring& currentPath, const BYTE* encryption,
                    VhdTools::IVDiskDiff** diff, const bool* manualMode);
    void ReleaseDiff();

    uint64_t beginSector_ = 0;
    uint64_t endSector_ = 0;
    uint64_t rangeBytesDone_ = 0;
    uint64_t bytesCopied_ = 0;
    uint32_t sectorsPerBlock_ = 0;
    std::vector<BYTE> blockBuffer_;
    uint32_t jobType_ = kScpyNotSet;
    VhdTools::IVDiskDiff* diskDiff_ = nullptr;
    VhdTools::IDiskBmpReader* bitmapReader_ = nullptr;
    uint32_t beginSession_ = 0;
    uint32_t endSession_ = 0;
    std::vector<ScpyRange> ranges_;
    uint64_t diskBytes_ = 0;
    uint64_t usedBytes_ = 0;
    uint32_t diskType_ = 0;
    plat::Library vhdTools_;
    plat::Library standbyFuncs_;
    size_t currentRange_ = 0;
    std::atomic<bool> stopFlag_{false};
    // Bound from the two libraries (per object: the object owns the libraries).
    PFN_CreateVDiskDiffEx createDiff_ = nullptr;
    PFN_GetIncDisksFromFull incsFromFull_ = nullptr;
    PFN_GetIncDisks_MixMode mixMode_ = nullptr;
    DWORD (*bitmapReaderOf_)(const wchar_t*, uint32_t, uint32_t, VhdTools::IDiskBmpReader**) = nullptr;
};
