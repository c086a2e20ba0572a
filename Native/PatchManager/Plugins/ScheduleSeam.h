// What the schedule rules read of the world: the clock, the local calendar
// and the stored time of the last successful scheduled run (a REG_QWORD in
// the update manager's registry key). The plug-in uses the real ones; its
// tests put their own clock and store in place, so that the rules run
// without waiting.
#pragma once

#include <ctime>

namespace plugin {

class ScheduleSeam {
public:
    ScheduleSeam() = default;
    ScheduleSeam(const ScheduleSeam&) = delete;
    ScheduleSeam& operator=(const ScheduleSeam&) = delete;
    virtual ~ScheduleSeam() = default;

    virtual time_t Now();
    virtual void ToLocalTime(time_t when, tm* out);
    virtual time_t FromLocalTime(tm* when);

    // The answers of the store.
    static constexpr int kDone = 0;
    static constexpr int kNoKey = 1;    // the key could not be opened or created
    static constexpr int kNoValue = 2;  // the value could not be read or set

    virtual int ReadLastSuccess(time_t* when);
    virtual int WriteLastSuccess(time_t when);
};

// The seam in use.
ScheduleSeam& Schedule();
// Puts a seam in place (the caller keeps it alive); null restores the real one.
void SetScheduleSeam(ScheduleSeam* seam);
// Forgets the plug-in-wide times, as a new load of the plug-in has them.
void ResetScheduleTimes();

}  // namespace plugin
