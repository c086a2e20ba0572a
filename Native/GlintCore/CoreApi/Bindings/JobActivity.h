// CoreApi's calls into the activity log library (libLog.so), loaded by
// absolute path from CoreApi's own folder for each entry. A missing library
// or entry point skips the entry (the caller has logged its own line).
#pragma once

#include "WinTypes.h"

namespace coreapi {

constexpr DWORD kMsgJobCrashed = 4352;

// The job entry (node null) or the job entry with node, at the level, for the
// job id and message id, without arguments. False when nothing was written.
bool LogJobActivity(const wchar_t* node, DWORD level, DWORD jobId, DWORD messageId);

}  // namespace coreapi
