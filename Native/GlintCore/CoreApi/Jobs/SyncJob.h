// The road that catalog and archive jobs share: the job program started as
// the service account (or as CoreApi itself when there is none), run to its
// end on the caller's thread, and its job monitor settled afterwards.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "CoreApiJobMonitor.h"
#include "WinTypes.h"

namespace coreapi {

struct SyncJob {
    const wchar_t* caller = L"";     // names the export in the log lines
    std::wstring program;            // absolute path
    std::vector<std::wstring> args;  // the program's arguments, each one argument
    uint32_t jobId = 0;              // names the job monitor
    uint32_t jobType = 0;            // written into the monitor
    // Runs once the program has started, before the monitor is opened (the
    // catalog job sends its credentials here). Gets the program's id.
    std::function<void(DWORD pid)> started;
    // Runs when the program ended while its monitor still showed it running
    // with an exit code of its own (not 183 nor 259).
    std::function<void()> endedAbnormally;
};

// Starts the program; ERROR_SUCCESS after it ended (its exit code in
// *exitCode: 128 + the signal when it was killed), else the start's error
// (nothing was started).
DWORD RunSyncJob(const SyncJob& job, DWORD* exitCode);

}  // namespace coreapi
