// The schedule state of a finished archive job.
#pragma once

#include "ArchiveJobScript.h"
#include "WinTypes.h"

namespace coreapi {

// Marks the job's schedule as ended abnormally (status 9) in the archive
// database of its disk destination, reached with the record's account.
// 0 or the code of the connection or of the database.
DWORD MarkArchiveJobScheduleStatus(const _QXARCHIVEJOBSCRIPT* record);

}  // namespace coreapi
