#include "DiskIOThrottle.h"

#include "Time.h"

namespace {
constexpr DWORD kOneDayMs = 86400000u;
}

DWORD CDiskIOThrottleer::Now() { return clock_ ? clock_->Now() : ::GetTickCount(); }

void CDiskIOThrottleer::SleepFor(DWORD milliseconds) {
    if (milliseconds == 0) return;
    if (clock_)
        clock_->Sleep(milliseconds);
    else
        ::Sleep(milliseconds);
}

void CDiskIOThrottleer::Throttle(DWORD bytes) {
    if (limit_ == 0) return;

    counted_ += bytes;
    DWORD now = Now();
    const DWORD elapsed = now - windowStart_;  // wraps as tick counts do
    if (windowStart_ == 0 || elapsed >= kOneDayMs) {
        windowStart_ = now;
        return;
    }

    const ULONGLONG budget = static_cast<ULONGLONG>(period_) * limit_;
    const DWORD windowLength = period_ * 1000u;

    if (elapsed > windowLength) {
        // The window is over: what was owed carries into the next window,
        // which follows the old one directly so that no time is given away.
        if (counted_ >= budget) {
            counted_ -= budget;
            windowStart_ += windowLength;
        } else {
            counted_ = 0;
            windowStart_ = now;
        }
        return;
    }

    if (counted_ < budget) return;
    if (counted_ == budget) {
        windowStart_ = now;
        return;
    }

    // Over the budget: sleep out this window, then one whole window for every
    // further budget owed.
    SleepFor(windowLength - elapsed);
    counted_ -= budget;
    while (counted_ > budget) {
        SleepFor(windowLength);
        counted_ -= budget;
    }
    windowStart_ = Now();
}
