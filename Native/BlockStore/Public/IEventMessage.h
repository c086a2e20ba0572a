// The job's activity-log context that callers hand to the storage library
// (possibly null): a job number, a short text and an optional callback through
// which activity entries reach the job when the activity log library is not
// there. Callers implement it; the library passes it to every disk image, the
// session map writer, the merge and the purge.
#pragma once

#include "ActivityLog.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)

// The activity writer's signature, that of the Log library's
// JobLogActivityEx, shared by a job's callback: (text or null, severity,
// number, message id, the message's arguments in the order and types its text
// expects: wide strings as const wchar_t*, numbers as 32-bit). Returns the
// writer's result.
using PFN_JOB_ACTIVITY = PFN_JobLogActivityEx;

class IEventMessage {
public:
    virtual ~IEventMessage() = default;
    virtual void SetNumber(DWORD number) = 0;
    // At most 63 characters are kept; null or empty clears the text.
    virtual void SetText(const wchar_t* text) = 0;
    virtual DWORD GetNumber() = 0;
    // Copies the text into buffer (size in characters, terminated); nonzero
    // only when the text is not empty and shorter than the buffer.
    virtual BOOL GetText(wchar_t* buffer, DWORD size) = 0;
    virtual void SetCallback(PFN_JOB_ACTIVITY callback) = 0;
    // Null when unset.
    virtual PFN_JOB_ACTIVITY GetCallback() = 0;
};

#pragma GCC visibility pop
