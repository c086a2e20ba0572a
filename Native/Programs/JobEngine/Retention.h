// Retention after a backup: when a destination holds more recovery points of
// the job than the job record keeps (its usRestPoint; 0 keeps all), the
// oldest go through the storage device object's purge.
#pragma once

#include <string>

#include "BackupJob.h"

namespace jobengine {

// 0 when nothing is over the count or the purge took the surplus;
// ERROR_CALL_NOT_IMPLEMENTED, with *warning saying so, while the storage
// library answers its purge calls with 120 (the sessions are then kept).
DWORD ApplyRetention(const CBlockStoreBinding& store, const JobOptions& options, DWORD keep, std::string* warning);

}  // namespace jobengine
