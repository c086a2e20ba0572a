// The write throttle: keeps a disk file's write rate under a limit in bytes
// per second by sleeping the writing thread.
//
// Budget windows of one period (1 second in every throttle the system makes):
// a writer that stays within a window's budget never sleeps; a burst beyond it
// is paid for by sleeping out the rest of the window and then whole windows,
// one per budget still owed, before the writer goes on.
//
// Used by the one thread that writes its file; takes no lock.
#pragma once

#include "WinTypes.h"

// Time source of a throttle; tests replace it to run without waiting.
class IThrottleClock {
public:
    virtual ~IThrottleClock() = default;
    // A millisecond tick count that wraps at 2^32 (GetTickCount).
    virtual DWORD Now() = 0;
    virtual void Sleep(DWORD milliseconds) = 0;
};

class CDiskIOThrottleer {
public:
    // Period 1 second, no limit, nothing counted, no window.
    CDiskIOThrottleer() = default;
    virtual ~CDiskIOThrottleer() = default;
    CDiskIOThrottleer(const CDiskIOThrottleer&) = delete;
    CDiskIOThrottleer& operator=(const CDiskIOThrottleer&) = delete;

    // Called after each write with the bytes written; may sleep the caller.
    void Throttle(DWORD bytes);

    // Bytes per second; 0 means no limit.
    void SetLimit(ULONGLONG bytesPerSecond) { limit_ = bytesPerSecond; }
    ULONGLONG GetLimit() const { return limit_; }
    DWORD GetPeriod() const { return period_; }
    ULONGLONG GetCounted() const { return counted_; }
    DWORD GetWindowStart() const { return windowStart_; }

    // Null restores the system clock. The clock must outlive the throttle.
    void SetClockForTesting(IThrottleClock* clock) { clock_ = clock; }

private:
    DWORD Now();
    void SleepFor(DWORD milliseconds);

    DWORD period_ = 1;       // seconds
    ULONGLONG limit_ = 0;    // bytes per second; 0 = none
    ULONGLONG counted_ = 0;  // bytes written and not yet paid for by time
    DWORD windowStart_ = 0;  // tick count; 0 = no window yet
    IThrottleClock* clock_ = nullptr;
};
