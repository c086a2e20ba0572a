// Waitable timers of the process (an unnamed CreateWaitableTimer): set with a
// due time and a period and a completion routine, which runs on the thread
// that set the timer, inside that thread's alertable waits (SleepEx with
// alerting on). Nothing outside the process can set, cancel or reset one.
#pragma once

#include <functional>
#include <memory>

#include "KernelObjects.h"
#include "UniqueFd.h"
#include "WinTypes.h"

// The answer of an alertable wait that ran a completion routine.
constexpr DWORD WAIT_IO_COMPLETION = 0xC0;

namespace plat {

class WaitableTimer {
public:
    WaitableTimer(const WaitableTimer&) = delete;
    WaitableTimer& operator=(const WaitableTimer&) = delete;
    ~WaitableTimer();

    // A new timer, not set: 0, or the host's error.
    static DWORD Create(std::unique_ptr<WaitableTimer>* out);

    // Sets the timer dueMs from now (0: at once), then every periodMs (0:
    // once); a later Set replaces the earlier one. The routine (may be empty)
    // runs in the alertable waits of the calling thread, once for each wait
    // that finds the timer expired: expiries missed meanwhile run it once.
    DWORD Set(DWORD dueMs, DWORD periodMs, std::function<void()> routine);
    // Stops the timer; a routine not yet run is dropped.
    void Cancel();

    // The alertable wait of the thread that set the timer: up to timeoutMs
    // (INFINITE: for ever). WAIT_IO_COMPLETION after the routine ran,
    // WAIT_OBJECT_0 when Alert ended the wait, WAIT_TIMEOUT, or WAIT_FAILED
    // when called on another thread than the setting one.
    DWORD SleepAlertable(DWORD timeoutMs);
    // Ends the setting thread's current or next alertable wait (any thread).
    void Alert();

private:
    WaitableTimer() = default;

    UniqueFd timer_;  // timerfd on the monotonic clock
    UniqueFd alert_;  // eventfd
    std::function<void()> routine_;
    DWORD setter_ = 0;
};

}  // namespace plat
