// The launch of backup, restore and copy jobs: the encrypted job script, the
// job monitor (created and reset before the job program starts, so that a
// fast job's reports are never wiped and a job is never seen without a
// monitor), the job program <module folder>/JobEngine started with the
// script's path (no shell), the job context, and one waiter thread per job
// that tidies up when the job program ends.
#pragma once

#include "BackupInfoRecord.h"
#include "CoreApiJobs.h"

namespace coreapi {

// The launch. Results as CoreApiJobs.h (kLaunch*), or an exception's code.
DWORD StartJobProcess(_QXJOBSCRIPT* record, BackupInfoRecord* history);

// True while a job of this id, started by this process, has a waiter.
bool JobIdRunningHere(uint32_t jobId);
// Blocks until no waiter of this process runs (tests: before they end).
void WaitForWaiters();

}  // namespace coreapi
