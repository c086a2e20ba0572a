// The block copy of a VHD image merge (CVHDImage::Merge is its caller).
#pragma once

#include <string>

#include "WinTypes.h"

class IEventMessage;
class IMergeCallback;

// Results of MergewithParentVHD.
constexpr INT VHD_MERGE_DONE = 0;
constexpr INT VHD_MERGE_STOPPED_BY_EVENT = 1;   // the purge stop event was set
constexpr INT VHD_MERGE_STOPPED_BY_CALLER = 3;  // the callback's stop query answered non-zero
constexpr INT VHD_MERGE_FAILED = -1;

// Copies every block that the differencing VHD at childPath holds itself into
// its parent, through the parent's writer (the parent's own blocks are never
// written over), and closes both. The stop event is tested before the first
// block and after every 25 copied blocks; the callback's stop query before and
// between the transfers of every block.
INT MergewithParentVHD(const std::wstring& childPath, IMergeCallback* callback, IEventMessage* activityLog);
