// Retention after a backup: when a destination holds more recovery points of
// the job than it keeps (the job record's usRestPoint, or --keep; 0 keeps
// all), the oldest sessions are merged into the oldest session kept (which
// then holds their data and becomes a full session) and removed, through the
// storage device object's purge transaction, under the session lock
// manager's merge lock on those sessions. Sessions of other sources on the
// same destination may lie between them: the merge folds only the job's own
// chain and leaves theirs as they are. The merge first asks for room: what
// it would write must fit in the destination's free space, else nothing
// moves. Older sessions of the job on a chain a full backup ended are
// deleted one by one once the kept session is full.
//
// The job's own state follows: the removed sessions leave the backup
// information database, their digest maps go and the kept session's map
// records it as full. A purge cut off (a killed
// job) is finished by the storage library the next time retention runs,
// from its journal, whatever range that run asks for; until then the maps of
// the sessions it took out of the index stay, since the sessions that depend
// on them still do. Maps of sessions that are gone from the destination go
// the next time retention runs, before anything else.
#pragma once

#include <string>
#include <vector>

#include "BackupJob.h"

namespace jobengine {

struct RetentionReport {
    DWORD first = 0;     // the oldest session merged away (0: nothing was merged)
    DWORD survivor = 0;  // the session that received their data
    DWORD kept = 0;      // recovery points left
    double seconds = 0;
};

// Brings the job's digest maps and the backup information database in line
// with the destination: sessions that are gone (neither in the index nor
// waiting in ToPurge for an unfinished purge) leave the database and their
// maps go, after each map that names one as its parent takes that session's
// own parent in its place. *indexed and *pending (each may be
// null) receive the job's sessions in the index and those in ToPurge,
// ascending. 0 or the code of a map that could not be read or written.
DWORD ReconcileJobState(const JobOptions& options, std::vector<DWORD>* indexed, std::vector<DWORD>* pending);

// 0 when nothing is over the count or the surplus was merged away; else the
// code with *warning saying which step failed (the sessions are then kept;
// a later run resumes a cut purge). report may be null.
DWORD ApplyRetention(const CBlockStoreBinding& store, const JobOptions& options, DWORD keep, std::string* warning,
                     RetentionReport* report = nullptr);

}  // namespace jobengine
