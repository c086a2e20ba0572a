// Retention after a backup: when a destination holds more recovery points of
// the job than it keeps (the job record's usRestPoint, or --keep; 0 keeps
// all), the oldest sessions are merged into the oldest session kept (which
// then holds their data and becomes a full session) and removed, through the
// storage device object's purge transaction, under the session lock
// manager's merge lock on those sessions.
//
// The job's own state follows: the digest maps of the removed sessions go
// and the kept session's map records it as full. Maps whose sessions a cut
// purge already removed are dropped the next time retention runs, before
// anything else; the purge itself resumes from its journal.
#pragma once

#include <string>

#include "BackupJob.h"

namespace jobengine {

struct RetentionReport {
    DWORD first = 0;     // the oldest session merged away (0: nothing was merged)
    DWORD survivor = 0;  // the session that received their data
    DWORD kept = 0;      // recovery points left
    double seconds = 0;
};

// 0 when nothing is over the count or the surplus was merged away; else the
// code with *warning saying which step failed (the sessions are then kept;
// a later run resumes a cut purge). report may be null.
DWORD ApplyRetention(const CBlockStoreBinding& store, const JobOptions& options, DWORD keep, std::string* warning,
                     RetentionReport* report = nullptr);

}  // namespace jobengine
