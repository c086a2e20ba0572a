// User-visible job messages of the archive store: entries of the activity log
// library (libLog.so beside this library, bound at run time), carrying the
// job id of the open cloud session. Without a job id nothing is written.
#pragma once

#include "WinTypes.h"

namespace archive {

constexpr DWORD kSeverityInfo = 0;
constexpr DWORD kSeverityError = 2;

// The job id that every entry carries (the job record's ulShrMemID).
void SetActivityJobId(DWORD jobId);
DWORD ActivityJobId();

// One entry: the message id and its arguments (const wchar_t* texts and
// 32-bit numbers, as the id's text takes them). Skipped when the job id is 0.
void ReportActivity(DWORD severity, DWORD messageId, ...);

}  // namespace archive
