#include <gtest/gtest.h>

#include <vector>

#include "BlockIo/DiskIOThrottle.h"

namespace {

// A clock that moves only when told or when the throttle sleeps.
class FakeClock : public IThrottleClock {
public:
    DWORD Now() override { return now; }
    void Sleep(DWORD ms) override {
        sleeps.push_back(ms);
        now += ms;
    }
    DWORD now = 5000;
    std::vector<DWORD> sleeps;
};

}  // namespace

TEST(DiskIOThrottleTest, ABurstIsPaidForByTheRestOfTheWindowAndWholeSeconds) {
    FakeClock clock;
    CDiskIOThrottleer t;
    t.SetClockForTesting(&clock);
    EXPECT_EQ(1u, t.GetPeriod());
    t.SetLimit(1048576);

    t.Throttle(2097664);
    EXPECT_TRUE(clock.sleeps.empty()) << "the first write only starts the window";
    EXPECT_EQ(5000u, t.GetWindowStart());

    clock.now += 10;
    t.Throttle(2097664);
    EXPECT_EQ((std::vector<DWORD>{990, 1000, 1000, 1000}), clock.sleeps);
    EXPECT_EQ(1024u, t.GetCounted());
    EXPECT_EQ(clock.now, t.GetWindowStart());
}

TEST(DiskIOThrottleTest, NoLimitCountsNothingAndNeverSleeps) {
    FakeClock clock;
    CDiskIOThrottleer t;
    t.SetClockForTesting(&clock);
    for (int i = 0; i < 100; ++i) t.Throttle(0xFFFFFFFFu);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(0u, t.GetCounted());
    EXPECT_EQ(0u, t.GetWindowStart());
}

TEST(DiskIOThrottleTest, WindowsCarryDebtAndStartAfreshAfterADay) {
    struct Step {
        DWORD advance;  // ms before the write
        DWORD bytes;
        ULONGLONG counted;
        DWORD windowStart;  // relative to the first write
        DWORD slept;        // total ms slept by this write
    };
    // Limit 1000 bytes per second.
    const Step steps[] = {
        {0, 500, 500, 0, 0},                   // starts the window
        {100, 400, 900, 0, 0},                 // within budget
        {100, 100, 1000, 200, 0},              // exactly the budget: a new window now
        {1500, 1500, 1500, 1200, 0},           // window over, 2500 >= 1000: debt carried, window moves on by 1000
        {1200, 10, 510, 2200, 0},              // window over, 1510 >= 1000: again carried
        {1500, 10, 0, 4400, 0},                // window over, 520 < 1000: cleared, window starts now
        {86400000, 5000, 5000, 86404400, 0},   // a day later: a fresh window, no sleep
        {10, 0, 1000, 86404410 + 3990, 3990},  // 5000 owed: the rest of the window, then 3 seconds
    };
    FakeClock clock;
    const DWORD base = clock.now;
    CDiskIOThrottleer t;
    t.SetClockForTesting(&clock);
    t.SetLimit(1000);
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        const Step& s = steps[i];
        clock.now += s.advance;
        clock.sleeps.clear();
        t.Throttle(s.bytes);
        DWORD slept = 0;
        for (DWORD ms : clock.sleeps) slept += ms;
        EXPECT_EQ(s.slept, slept) << i;
        EXPECT_EQ(s.counted, t.GetCounted()) << i;
        EXPECT_EQ(base + s.windowStart, t.GetWindowStart()) << i;
    }
}
