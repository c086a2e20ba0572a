// What the merge of a native image chain exchanges with its caller: the
// callback with its stop query and progress report, and the progress record.
#pragma once

#include <cstddef>

#include "WinTypes.h"

// The merge progress record handed to the callback (zero-filled at the start).
struct VHD2_MERGE_PROGRESS {
    DWORD dwStage;            // 0  2 when the merge starts, 3 after each block
    BYTE reserved1[28];       // 4  zero
    ULONGLONG ullStepBytes;   // 32 bytes of this step: 65,536
    ULONGLONG ullTotalBytes;  // 40 blocks of the child x 65,536
    ULONGLONG ullDoneBytes;   // 48 65,536 more after each block
    BYTE reserved2[32];       // 56 zero
};
static_assert(sizeof(VHD2_MERGE_PROGRESS) == 88);
static_assert(offsetof(VHD2_MERGE_PROGRESS, ullStepBytes) == 32);
static_assert(offsetof(VHD2_MERGE_PROGRESS, ullTotalBytes) == 40);
static_assert(offsetof(VHD2_MERGE_PROGRESS, ullDoneBytes) == 48);

constexpr DWORD VHD2_MERGE_STAGE_START = 2;
constexpr DWORD VHD2_MERGE_STAGE_BLOCK = 3;
constexpr ULONGLONG VHD2_MERGE_STEP_BYTES = 65536;
// The result of a merge stopped through the callback's stop query.
constexpr DWORD VHD2_MERGE_STOPPED = 3;

// Supplied by the caller of CDynamicVHD2::Merge; called on the merging thread.
class IVHDMergeCallback {
public:
    // Nonzero when the merge must stop. Polled before each block and between
    // the transfers of a block.
    virtual BOOL QueryStop() = 0;
    // The progress of the merge; the record is the merge's own.
    virtual void ReportProgress(VHD2_MERGE_PROGRESS* pProgress) = 0;

protected:
    ~IVHDMergeCallback() = default;
};
