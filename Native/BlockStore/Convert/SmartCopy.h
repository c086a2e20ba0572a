// The smart copy's reader interface: the changed ranges between two sessions
// of one disk, read block by block.
#pragma once

#include <cstdint>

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
    // The first sector after the piece just read (never past the disk's end).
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
