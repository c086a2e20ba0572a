// The catalog job queue file and its lock, shared by the library's calls and
// the generator (CatalogMaker links the library for it).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "WinTypes.h"

#pragma GCC visibility push(default)
namespace catsvc {

struct QueueJob {
    DWORD Kind = 0;
    DWORD Session = 0;
    DWORD SubSession = 0;
    std::wstring SessionGuid;
    std::wstring VmId;
    std::wstring Destination;  // as given, without a trailing separator
};

// A destination as the queue keeps and compares it (trailing separators dropped).
std::wstring QueueDestination(const std::wstring& destination);
// True when the destinations name the same folder (letter case aside).
bool SameDestination(const std::wstring& a, const std::wstring& b);
// True when a job is of the kind (kCatalogQueueAll: any) and destination (empty: any).
bool JobMatches(const QueueJob& job, DWORD kind, const std::wstring& destination);
// True when two entries are the same job (kind, destination, session, sub-session).
bool SameJob(const QueueJob& a, const QueueJob& b);

// The queue as it stands. 0 (an empty list when there is no queue file), or
// the lock's or the read's error.
DWORD ReadQueue(std::vector<QueueJob>* jobs);
// Under the queue's lock: reads the queue, lets change work on it and writes
// it back (atomically) when change returns true. 0, or the lock's, the
// read's or the write's error.
DWORD ChangeQueue(const std::function<bool(std::vector<QueueJob>& jobs)>& change);

}  // namespace catsvc
#pragma GCC visibility pop
