#include "WaitableTimers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "Errors.h"
#include "Process.h"

#pragma GCC visibility pop

namespace plat {

namespace {

timespec FromMs(DWORD ms) { return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000}; }

}  // namespace

WaitableTimer::~WaitableTimer() = default;

DWORD WaitableTimer::Create(std::unique_ptr<WaitableTimer>* out) {
    out->reset();
    std::unique_ptr<WaitableTimer> timer(new WaitableTimer);
    timer->timer_.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer->timer_) return Win32FromErrno(errno);
    timer->alert_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!timer->alert_) return Win32FromErrno(errno);
    *out = std::move(timer);
    return 0;
}

DWORD WaitableTimer::Set(DWORD dueMs, DWORD periodMs, std::function<void()> routine) {
    itimerspec when{};
    when.it_value = FromMs(dueMs);
    // A zero value would disarm the timer: "at once" is the smallest step.
    if (dueMs == 0) when.it_value.tv_nsec = 1;
    when.it_interval = FromMs(periodMs);
    if (::timerfd_settime(timer_.Get(), 0, &when, nullptr) != 0) return Win32FromErrno(errno);
    routine_ = std::move(routine);
    setter_ = GetCurrentThreadId();
    return 0;
}

void WaitableTimer::Cancel() {
    itimerspec none{};
    (void)::timerfd_settime(timer_.Get(), 0, &none, nullptr);
    uint64_t expiries = 0;
    (void)!::read(timer_.Get(), &expiries, sizeof expiries);
}

void WaitableTimer::Alert() {
    const uint64_t one = 1;
    (void)!::write(alert_.Get(), &one, sizeof one);
}

DWORD WaitableTimer::SleepAlertable(DWORD timeoutMs) {
    if (setter_ != 0 && setter_ != GetCurrentThreadId()) return WAIT_FAILED;
    pollfd fds[2] = {{timer_.Get(), POLLIN, 0}, {alert_.Get(), POLLIN, 0}};
    const int timeout = timeoutMs == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(timeoutMs, 0x7FFFFFFF));
    for (;;) {
        const int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return WAIT_FAILED;
        if (n == 0) return WAIT_TIMEOUT;
        break;
    }
    uint64_t count = 0;
    if (fds[1].revents & POLLIN) {
        (void)!::read(alert_.Get(), &count, sizeof count);
        return WAIT_OBJECT_0;
    }
    if (::read(timer_.Get(), &count, sizeof count) != static_cast<ssize_t>(sizeof count) || count == 0)
        return WAIT_TIMEOUT;  // cancelled between the wake-up and the read
    if (routine_) routine_();
    return WAIT_IO_COMPLETION;
}

}  // namespace plat
