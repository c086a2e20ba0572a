// The performance sampler: CoreFuncs' export and its interface.
#pragma once

#include <cstdint>

#include "WinTypes.h"

// What this header declares is the library's boundary: exported.
#pragma GCC visibility push(default)

struct PERF_COUNTER_VALUES {
    int32_t ProcessCpu;        // percent of the whole machine, 0 to 99
    int64_t ProcessReadRate;   // bytes per second
    int64_t ProcessWriteRate;  // bytes per second
    int32_t MachineCpu;        // percent, 0 to 99
    int64_t MachineReadRate;   // bytes per second, the machine's disks
    int64_t MachineWriteRate;  // bytes per second, the machine's disks
};

class IPerfCounter {
public:
    virtual ~IPerfCounter() = default;
    // 0; 6 when the host offers no performance data; 5 when the worker thread
    // cannot be started. A sampler that runs already is left running (0).
    virtual DWORD Start() = 0;
    // Stops the worker after its last sample and zeroes the values; 0, or 3
    // when the sampler was not started. Blocks until the worker has ended.
    virtual DWORD Stop() = 0;
    // Copies the latest values; 0, or 1 for a null output.
    virtual DWORD GetValues(PERF_COUNTER_VALUES* out) = 0;
    // Stop, then delete.
    virtual void Release() = 0;
};

extern "C" {

// ---- Performance counters -----------------------------------------------------------------------
// A new sampler, not yet started; null when it cannot be made. Free it with Release.
IPerfCounter* GetPerfCounterInstance(const wchar_t* processName, DWORD intervalMs, DWORD processId);

}  // extern "C"
#pragma GCC visibility pop
