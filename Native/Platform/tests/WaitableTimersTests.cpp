/*
 * Checks that a timer's routine runs inside SleepAlertable on the thread that called Set. The
 * wait's result tells what ended it: WAIT_IO_COMPLETION a routine, WAIT_OBJECT_0 an Alert,
 * WAIT_TIMEOUT neither, WAIT_FAILED a thread that is not the setter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "WaitableTimers.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(WaitableTimers, ThePeriodicRoutineRunsInTheSettersAlertableWaits) {
    std::unique_ptr<plat::WaitableTimer> timer;
    ASSERT_EQ(0u, plat::WaitableTimer::Create(&timer));
    int ticks = 0;
    const auto start = Clock::now();
    // First due after 60 ms, then every 20 ms. A plain int is enough, as the routine runs on this
    // thread.
    ASSERT_EQ(0u, timer->Set(60, 20, [&ticks] { ++ticks; }));
    ASSERT_EQ(WAIT_IO_COMPLETION, timer->SleepAlertable(INFINITE));
    EXPECT_GE(Clock::now() - start, milliseconds(55)) << "not before its due time";
    EXPECT_EQ(1, ticks);
    while (ticks < 4) ASSERT_EQ(WAIT_IO_COMPLETION, timer->SleepAlertable(5000));

    // Not waiting alertably, the thread runs no routine; the next wait runs
    // it once for the expiries missed meanwhile.
    std::this_thread::sleep_for(milliseconds(100));
    // About five periods passed in the sleep, yet the count stays 4 and the next wait adds one.
    EXPECT_EQ(4, ticks);
    EXPECT_EQ(WAIT_IO_COMPLETION, timer->SleepAlertable(0));
    EXPECT_EQ(5, ticks);

    // Another thread's waits are not the setter's.
    DWORD other = 0;
    std::thread([&] { other = timer->SleepAlertable(100); }).join();
    EXPECT_EQ(WAIT_FAILED, other);

    timer->Cancel();
    EXPECT_EQ(WAIT_TIMEOUT, timer->SleepAlertable(100));
    EXPECT_EQ(5, ticks);
}

TEST(WaitableTimers, AnAlertEndsAWaitAndASecondSetReplacesTheFirst) {
    std::unique_ptr<plat::WaitableTimer> timer;
    ASSERT_EQ(0u, plat::WaitableTimer::Create(&timer));
    std::atomic<int> first{0}, second{0};
    // Ten minutes away, so this routine cannot run within the test.
    ASSERT_EQ(0u, timer->Set(600000, 600000, [&first] { ++first; }));
    std::thread alerter([&timer] {
        std::this_thread::sleep_for(milliseconds(50));
        timer->Alert();
    });
    EXPECT_EQ(WAIT_OBJECT_0, timer->SleepAlertable(INFINITE));
    alerter.join();
    // Due at once, and a period of 0 means no repeat.
    ASSERT_EQ(0u, timer->Set(0, 0, [&second] { ++second; }));
    EXPECT_EQ(WAIT_IO_COMPLETION, timer->SleepAlertable(5000));
    EXPECT_EQ(WAIT_TIMEOUT, timer->SleepAlertable(50)) << "once";
    EXPECT_EQ(0, first.load());
    EXPECT_EQ(1, second.load());
}

}  // namespace
