// The job's entry in the backup history: prepared as "Active" when a
// backup-like job (types 0, 3, 4) starts, and written as "Crashed" only when
// the job program ends without reporting an end in its monitor.
#pragma once

#include <string>

#include "BackupInfoRecord.h"
#include "CoreApiJobScript.h"
#include "CoreFuncsRecords.h"
#include "Time.h"

namespace coreapi {

// True for the job types that have a history entry (0, 3, 4).
bool HasHistory(uint32_t jobType);

// Fills the record for the job, status "Active". 0; -1 for a null job or
// another job type. Nothing is written to disk.
int InitBackupInfoPreJob(BackupInfoRecord* history, const _QXJOBSCRIPT* job);
// Writes the prepared record into the backup history as "Crashed" (and, for
// job type 3, the virtual machine record). 0; -1 as above.
int UpdateBackupInfoJobCrashedStatus(BackupInfoRecord* history, const _QXJOBSCRIPT* job);

std::wstring GetOSName();
std::wstring GetArchitectureName();
// The current UTC date "%.4d-%.2d-%.2d" and time "%.2d:%.2d:%.2d". 0.
int GetUtcDateTime(std::wstring* date, std::wstring* time, FILETIME* now = nullptr);
void FillVMInfoFromNode(const _QXJOBSCRIPT* job, VMInfoRecord* vm);

// The backup kind text of a job method.
std::wstring BackupKindText(uint32_t jobMethod);

}  // namespace coreapi
