// Write-behind of a file written front to back: once the bytes written in one
// run since the last start reach a step, their write-out to the disk is started
// without waiting (QxStartWriteBack), so the disk works while the writer goes
// on and the flush at close finds little left.
//
// Only a hint: nothing becomes durable earlier than before, and the order in
// which a writer makes its files durable (its flushes) does not change. A write
// elsewhere in the file (a header, a table) ends the run; a run shorter than a
// step is left to the close's flush.
//
// One thread at a time, as the handle.
#pragma once

#include <cstdint>

#include "FileIo/QxFile.h"

class CWriteBehind {
public:
    static constexpr uint64_t kStep = 8u << 20;

    // Notes that [offset, offset + length) of the handle's file was written.
    void Wrote(HQXFILE file, uint64_t offset, uint64_t length) {
        if (length == 0) return;
        if (offset != end_) start_ = offset;
        end_ = offset + length;
        if (end_ - start_ >= kStep) {
            QxStartWriteBack(file, start_, end_ - start_);
            start_ = end_;
        }
    }

private:
    uint64_t start_ = 0;
    uint64_t end_ = 0;
};
