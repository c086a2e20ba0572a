// The activity-log transfer of the activity log library: the central
// management service takes the entries not yet transferred (incremental) or
// all of them (full) as 40-byte records, in batches.
//
// A record names one entry of "Activity.log" (ActivityLog.h) by the place of
// its line in that file; readers of the transfer take the line's texts from
// there. The incremental transfer's progress is "ActivitySync.pos" in the
// "Logs" folder of the data root (the byte offset of the first line not yet
// fetched); every fetched batch counts as transferred. The library also keeps
// a note of the last fetch of each kind ("ActivitySync.inc", "ActivitySync.full":
// where it started and where it stopped), which the caller deletes after a
// complete transfer; nothing depends on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Coding.h"
#include "WinTypes.h"

#pragma pack(push, 1)
struct ActivitySyncRecord {
    uint64_t LineOffset;  // byte offset of the entry's line in Activity.log
    uint32_t LineBytes;   // its length in bytes, the line break included
    uint32_t Severity;
    uint32_t JobNumber;
    uint32_t MessageId;
    uint64_t Sequence;  // the entry's number in the log, counted from 1
    uint64_t Reserved;
};
#pragma pack(pop)
static_assert(sizeof(ActivitySyncRecord) == 40, "an activity transfer record is 40 bytes");

// The longest line a transfer hands on; a longer entry fails the fetch.
constexpr uint32_t kMaxActivityLineBytes = 64 * 1024;

// The tab-separated fields of a line of Activity.log (UTF-16LE bytes without
// the line break): time, severity, job number, message id, job text, message.
inline std::vector<std::u16string> ActivityLineFields(const char* bytes, size_t length) {
    std::vector<std::u16string> fields(1);
    for (size_t i = 0; i + 1 < length; i += 2) {
        const char16_t c = plat::LoadLe<char16_t>(bytes + i);
        if (c == u'\t')
            fields.emplace_back();
        else
            fields.back().push_back(c);
    }
    return fields;
}

extern "C" {

// The transfer file, the incremental fetch note and the full fetch note:
// the path into buffer (capacity in characters, at least 260); 0, or 122
// (ERROR_INSUFFICIENT_BUFFER), 87 for a null buffer.
DWORD GetActivityTransferFile(wchar_t* buffer, DWORD capacity);
DWORD GetActivityIncrementalNote(wchar_t* buffer, DWORD capacity);
DWORD GetActivityFullNote(wchar_t* buffer, DWORD capacity);
// Nonzero when no entry waits for the incremental transfer / when the log has
// no entry at all for the full one.
DWORD NothingToSync();
DWORD NothingToSyncFull();
// The next batch of at most maxCount records into a new array (*records,
// freed with FreeSyncLogs; may be empty) and *count. -1: failure (no array);
// 0: more batches follow; 1: this was the last. maxCount 0 ends the fetch
// (the next call starts a new one) and answers 1.
int GetNextSyncLogs(DWORD maxCount, ActivitySyncRecord** records, DWORD* count);
int GetNextSyncLogsFull(DWORD maxCount, ActivitySyncRecord** records, DWORD* count);
void FreeSyncLogs(ActivitySyncRecord* records);

}  // extern "C"

using PFN_GetActivityPath = decltype(&GetActivityTransferFile);
using PFN_NothingToSync = decltype(&NothingToSync);
using PFN_GetNextSyncLogs = decltype(&GetNextSyncLogs);
using PFN_FreeSyncLogs = decltype(&FreeSyncLogs);
