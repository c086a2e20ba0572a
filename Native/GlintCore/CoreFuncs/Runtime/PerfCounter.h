// The performance sampler: a worker thread that samples the processor and
// input/output load of one process and of the whole machine every interval
// and publishes the latest six values, which any thread may read.
//
// Raw counters come from the platform's performance data (PerfData.h); the
// loads are computed as the engine always did from the counters "% Processor
// Time" of the process, of all processes (100 per processor) and of the idle
// process, each scaled to the whole machine.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "CoreFuncsRuntime.h"
#include "WinTypes.h"

// The loads of one interval from the three "% Processor Time" values
// (process, all processes = 100 per processor, idle process):
// processors = (total + 99) / 100, at least 1; busy = total - idle, at least 0;
// machine = busy / processors; process = processTime / processors. A load of
// 100 or more (a process or machine using every processor fully) reads as 99,
// the largest value the field carries.
struct PerfLoads {
    int32_t process;
    int32_t machine;
};
PerfLoads ComputePerfLoads(int32_t totalPercent, int32_t idlePercent, int32_t processPercent);

class CPerfCounter final : public IPerfCounter {
public:
    // processName empty: the current program. processId 0xFFFFFFFF: do not
    // follow one process among several of the same name.
    CPerfCounter(const std::wstring& processName, DWORD intervalMs, DWORD processId);
    // Stops a sampler that still runs, so that its worker never outlives it.
    ~CPerfCounter() override;
    CPerfCounter(const CPerfCounter&) = delete;
    CPerfCounter& operator=(const CPerfCounter&) = delete;

    DWORD Start() override;
    DWORD Stop() override;
    DWORD GetValues(PERF_COUNTER_VALUES* out) override;
    void Release() override;

    // The process the sampler currently follows (0 when none); for tests.
    DWORD CurrentProcessId() const;

private:
    void Worker();
    void Publish(const PERF_COUNTER_VALUES& values);
    // The process whose counters to read this interval, or 0.
    DWORD ResolveProcess(DWORD current) const;

    PERF_COUNTER_VALUES m_values{};
    mutable std::mutex m_lock;  // guards m_values and m_current
    std::wstring m_processName;
    DWORD m_current = 0;  // the followed process
    DWORD m_processId;
    DWORD m_intervalMs;
    std::mutex m_stopLock;  // guards m_stop
    std::condition_variable m_stopEvent;
    bool m_stop = false;
    std::thread m_worker;
};
