// The block iterators over a session disk chain (replicationInterface) that
// the VMDK conversions hand to their reader threads:
//   PUVHDReaderIterator  a chain of Microsoft VHD files (the session disk and
//                        its parents), itself the chain's image object;
//   CPVHDReaderIterator  a chain of native images, itself the native image
//                        object of the session disk.
// Each opens the whole chain, so a block is always read as the chain shows it
// (the newest copy of each sector): the own rule decides only which blocks
// are walked. readBlockInChain reads any block that way, whatever the rule.
//
// After construction the caller tests IsReady(); an iterator that is not
// ready is destroyed. One reader thread drives an iterator; setStopFlag may
// come from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "IReplication.h"
#include "Image/DynamicVHD2.h"
#include "Log/EventMessage.h"
#include "Vhd/VHDImage.h"

// Where the iterators' lines go: by default the library's module log (the
// debug lines at the verbose level). The conversion installs its own log.
enum class ReplicationLogLevel { Error, Warn, Info, Debug };
using ReplicationLogSink = void (*)(ReplicationLogLevel level, const std::wstring& line);
// Null restores the default. Process-wide; set it before iterators run.
void SetReplicationLogSink(ReplicationLogSink sink);

// What both iterators share: the walk's place, the stop flag and the event
// message, and the interface's queries over them. Each iterator walks its own
// table (First, Next, UsedSpace) and reads the block it stands on (ReadFound).
class ReaderIteratorBase : public replicationInterface {
public:
    bool IsReady() const { return m_ready; }

    int64_t getSectorsPerBlock() override { return m_sectorsPerBlock; }
    bool findFirst(BYTE* buffer) override { return First(buffer, false); }
    int32_t findNext(BYTE* buffer) override { return Next(buffer, false); }
    bool findFirstInChain(BYTE* buffer) override { return First(buffer, true); }
    int32_t findNextInChain(BYTE* buffer) override { return Next(buffer, true); }
    int64_t getBeginSector() override { return m_beginSector; }
    int64_t getEndSector() override { return m_endSector; }
    int64_t getCurrentBlock() override { return m_currentBlock; }
    uint64_t calcUsedDskSpace() override { return UsedSpace(false); }
    uint64_t calcUsedDskSpaceInChain() override { return UsedSpace(true); }
    void setStopFlag() override { m_stop.store(true); }
    bool isStopFlagSet() override { return m_stop.load(); }

protected:
    ReaderIteratorBase() = default;
    ~ReaderIteratorBase() = default;
    ReaderIteratorBase(const ReaderIteratorBase&) = delete;
    ReaderIteratorBase& operator=(const ReaderIteratorBase&) = delete;

    virtual bool First(BYTE* buffer, bool chainRule) = 0;
    virtual int32_t Next(BYTE* buffer, bool chainRule) = 0;
    virtual uint64_t UsedSpace(bool chainRule) = 0;
    virtual bool ReadFound(uint64_t index, BYTE* buffer, bool chainRule) = 0;
    // A fresh walk before an open; the event message of jobNumber (none for 0).
    CActiveMsg* StartOpen(DWORD jobNumber, const std::wstring& text);
    // findNext's step onto block index, whose first sector m_beginSector
    // holds: the block becomes the current one and is read into buffer.
    int32_t StepOnto(uint64_t index, BYTE* buffer, bool chainRule);
    // findNext's end of the table: line, then the end's own line.
    static int32_t EndOfTable(const std::wstring& line);

    int64_t m_currentBlock = 0, m_beginSector = 0, m_endSector = 0, m_sectorsPerBlock = 0;
    uint64_t m_usedSectors = 0;
    std::atomic<bool> m_stop{false};
    std::unique_ptr<CActiveMsg> m_eventMessage;
    bool m_ready = false;
};

class PUVHDReaderIterator final : public CVHDImage, public ReaderIteratorBase {
public:
    // Opens the chain of the VHD file at path. jobNumber 0: no event message.
    PUVHDReaderIterator(const std::wstring& path, DWORD jobNumber, const std::wstring& text);
    // For an object built without opening: the same open on it.
    PUVHDReaderIterator();
    void Init(const std::wstring& path, DWORD jobNumber, const std::wstring& text);
    ~PUVHDReaderIterator() override;

    uint64_t getBlockCount() override { return m_maxEntries; }
    void setResumePoint(int64_t block, int64_t beginSector, int64_t endSector) override;
    bool readBlockInChain(int64_t block, BYTE* buffer) override;
    uint64_t SectorsRead() const { return m_sectorsRead; }

private:
    void OpenChain(const std::wstring& path, DWORD jobNumber, const std::wstring& text);
    bool Qualifies(uint64_t block, bool chainRule);
    bool ReadBlockAt(uint64_t block, BYTE* buffer);
    bool First(BYTE* buffer, bool chainRule) override;
    int32_t Next(BYTE* buffer, bool chainRule) override;
    uint64_t UsedSpace(bool chainRule) override;
    // Reads the block and counts its sectors as read.
    bool ReadFound(uint64_t index, BYTE* buffer, bool chainRule) override;

    uint64_t m_maxEntries = 0;
    uint64_t m_sectorsRead = 0;
};

class CPVHDReaderIterator final : public CDynamicVHD2, public ReaderIteratorBase {
public:
    // Opens the chain of the native image at path; encryption is the
    // session's 64-byte record or null. jobNumber 0: no event message. A
    // snapshot path of a remote standby conversion unpacks the block index
    // into the conversion's local temporary folder.
    CPVHDReaderIterator(const std::wstring& path, const BYTE* encryption, DWORD jobNumber, const std::wstring& text);
    CPVHDReaderIterator();
    // The same open on an object built without opening, the index beside the image.
    void Init(const std::wstring& path, const BYTE* encryption, DWORD jobNumber, const std::wstring& text);
    ~CPVHDReaderIterator() override;

    uint64_t getBlockCount() override { return m_blockCount; }
    void setResumePoint(int64_t block, int64_t beginSector, int64_t endSector) override;
    bool readBlockInChain(int64_t block, BYTE* buffer) override;

private:
    void OpenChain(const std::wstring& path, const BYTE* encryption, DWORD jobNumber, const std::wstring& text,
                   bool manualStandby);
    // Entry i of the session disk's index. False when it cannot be read.
    bool Entry(uint64_t i, SIBAT_ENTRY* e);
    static bool Qualifies(const SIBAT_ENTRY& e, bool chainRule) {
        return e.ullSector != VHD2_UNUSED_SECTOR && (chainRule || e.dwIndex == 0);
    }
    // The current block into buffer: from the blocks read ahead, or read
    // with the blocks that follow it and qualify too (decoded together on
    // the worker pool), or alone.
    bool ReadCurrent(BYTE* buffer, bool chainRule);
    bool ReadFound(uint64_t, BYTE* buffer, bool chainRule) override { return ReadCurrent(buffer, chainRule); }
    bool First(BYTE* buffer, bool chainRule) override;
    int32_t Next(BYTE* buffer, bool chainRule) override;
    uint64_t UsedSpace(bool chainRule) override;

    SIBAT_ENTRY m_entry = SIBAT_UNWRITTEN;
    ULONGLONG m_readPosition = 0;
    std::vector<VHD2_DISK_ENTRY> m_chain;
    uint32_t m_blockCount = 0;
    // Blocks read ahead: m_aheadCount whole blocks from m_aheadFirst on, each
    // qualifying under the rule m_aheadChainRule.
    std::vector<BYTE> m_ahead;
    int64_t m_aheadFirst = 0;
    uint32_t m_aheadCount = 0;
    bool m_aheadChainRule = false;
};
