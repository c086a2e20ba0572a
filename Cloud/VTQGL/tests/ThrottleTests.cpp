// The bandwidth throttle against an injected clock: the sleeps it asks for.
#include <gtest/gtest.h>

#include <vector>

#include "CloudTestHome.h"
#include "Throttle/BandwidthThrottle.h"

namespace {

class FakeClock : public IThrottleClock {
public:
    uint64_t NowMs() override { return now; }
    void SleepMs(uint32_t milliseconds) override {
        sleeps.push_back(milliseconds);
        now += milliseconds;
    }
    uint64_t now = 10000000000ull;
    std::vector<uint32_t> sleeps;
};

using ThrottleTest = CloudHomeTest;

TEST_F(ThrottleTest, SleepsUntilTheWindowIsPaidFor) {
    FakeClock clock;
    CBandwidthThrottle t(&clock);
    t.Init(CGLLog::Instance());
    t.SetUploadReqBandwidth(100);  // 100 KB/s
    t.ResetUploadWindowIfIdle();
    t.ThrottleUpload(409600);  // four seconds' worth at once
    ASSERT_EQ(1u, clock.sleeps.size());
    EXPECT_EQ(4000u, clock.sleeps[0]);
    // The same after 1.5 s of transfer: the rest only.
    t.SetUploadReqBandwidth(100);
    clock.now += 1500;
    t.ThrottleUpload(409600);
    EXPECT_EQ(2500u, clock.sleeps.back());
    // Downloads have their own window.
    t.SetDownloadReqBandwidth(200);
    t.ThrottleDownload(204800);
    EXPECT_EQ(1000u, clock.sleeps.back());
}

TEST_F(ThrottleTest, NoLimitCostsNothingAndCountsNothing) {
    FakeClock clock;
    CBandwidthThrottle t(&clock);
    t.Init(CGLLog::Instance());
    t.ThrottleUpload(1ull << 40);
    t.ThrottleDownload(1ull << 40);
    EXPECT_TRUE(clock.sleeps.empty());
    // Limit set to 0 later: later transfers are not counted either.
    t.SetUploadReqBandwidth(10);
    t.SetUploadReqBandwidth(0);
    t.ThrottleUpload(1 << 30);
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(ThrottleTest, AnIdleSideStartsANewWindow) {
    FakeClock clock;
    CBandwidthThrottle t(&clock);
    t.Init(CGLLog::Instance());
    t.SetUploadReqBandwidth(100);
    t.ThrottleUpload(102400);  // one second's worth
    ASSERT_EQ(1u, clock.sleeps.size());
    EXPECT_EQ(1000u, clock.sleeps[0]);
    // 501 ms idle: the next transfer is not slowed by earlier bytes.
    clock.now += 501;
    t.ResetUploadWindowIfIdle();
    t.ThrottleUpload(51200);
    EXPECT_EQ(500u, clock.sleeps.back());
    // 400 ms idle: the window goes on and the bytes add up.
    clock.now += 400;
    t.ResetUploadWindowIfIdle();
    const size_t before = clock.sleeps.size();
    t.ThrottleUpload(102400);
    ASSERT_EQ(before + 1, clock.sleeps.size());
    EXPECT_EQ(600u, clock.sleeps.back());  // due 1500 ms after the window start, 900 ms passed
}

TEST_F(ThrottleTest, LimitsReadFromTheSettingsAndLargeLimitsDoNotOverflow) {
    SetConfig("[VTQ_CONFIG]\nUploadSpeed=50\nDownloadSpeed=70\n");
    FakeClock clock;
    CBandwidthThrottle t(&clock);
    t.Init(CGLLog::Instance());
    EXPECT_EQ(50u, t.GetUploadSpeed());
    EXPECT_EQ(70u, t.GetDownloadSpeed());
    // 5,000,000 KB/s: limit x 1024 does not fit 32 bits.
    t.SetUploadReqBandwidth(5000000);
    t.ThrottleUpload(5000000ull * 1024 * 2);
    ASSERT_EQ(1u, clock.sleeps.size());
    EXPECT_EQ(2000u, clock.sleeps[0]);
}

TEST_F(ThrottleTest, AClockThatGoesBackNeverSleepsForHours) {
    FakeClock clock;
    CBandwidthThrottle t(&clock);
    t.Init(CGLLog::Instance());
    t.SetUploadReqBandwidth(100);
    clock.now -= 3600 * 1000;  // an hour back
    t.ThrottleUpload(102400);
    ASSERT_EQ(1u, clock.sleeps.size());
    EXPECT_EQ(1000u, clock.sleeps[0]);
}

TEST(ThrottleClock, TheDefaultClockIsMonotonic) {
    IThrottleClock& clock = SteadyThrottleClock();
    uint64_t last = clock.NowMs();
    for (int i = 0; i < 1000; ++i) {
        uint64_t now = clock.NowMs();
        ASSERT_GE(now, last);
        last = now;
    }
}

}  // namespace
