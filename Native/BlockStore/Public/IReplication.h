// The block-by-block reader of a session disk chain that the VMDK
// conversions hand to their reader threads (replicationInterface).
//
// Two rules decide which blocks qualify:
//   own rule   (findFirst, findNext, calcUsedDskSpace): the block's data lies
//              in the session disk's own file; an incremental conversion
//              copies only these.
//   chain rule (findFirstInChain, findNextInChain, calcUsedDskSpaceInChain):
//              the block holds data in any file of the chain.
//
// buffer is caller memory of getSectorsPerBlock() x 512 bytes. findNext and
// findNextInChain answer kReplicationFailed, kReplicationBlockRead or
// kReplicationEnd. An iterator is driven by one reader thread; setStopFlag
// may be called from any thread (the flag goes from 0 to 1 once).
#pragma once

#include <cstdint>

#include "WinTypes.h"

#pragma GCC visibility push(default)

constexpr int32_t kReplicationFailed = 0;
constexpr int32_t kReplicationBlockRead = 1;
constexpr int32_t kReplicationEnd = 2;

class replicationInterface {
public:
    virtual int64_t getSectorsPerBlock() = 0;
    virtual bool findFirst(BYTE* buffer) = 0;
    virtual int32_t findNext(BYTE* buffer) = 0;
    virtual bool findFirstInChain(BYTE* buffer) = 0;
    virtual int32_t findNextInChain(BYTE* buffer) = 0;
    // First and last (inclusive) sector of the current block.
    virtual int64_t getBeginSector() = 0;
    virtual int64_t getEndSector() = 0;
    virtual int64_t getCurrentBlock() = 0;
    virtual uint64_t getBlockCount() = 0;
    // The block a former run wrote last; the next findNext continues after it.
    virtual void setResumePoint(int64_t block, int64_t beginSector, int64_t endSector) = 0;
    virtual uint64_t calcUsedDskSpace() = 0;
    virtual uint64_t calcUsedDskSpaceInChain() = 0;
    virtual void setStopFlag() = 0;
    virtual bool isStopFlagSet() = 0;
    // Reads block `block` of the disk as the whole chain shows it (the newest
    // copy of each sector; zeros where no file holds data) into buffer,
    // whatever its rule. The walk's own position does not move. False on a
    // read failure or a block beyond the disk.
    virtual bool readBlockInChain(int64_t block, BYTE* buffer) = 0;

protected:
    ~replicationInterface() = default;
};

#pragma GCC visibility pop
