#include "RunTogether.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Steps that wait until `wanted` of them run at once (or a second passed),
// counting every step and the most that ran side by side.
struct Crowd {
    explicit Crowd(size_t wanted) : wanted(wanted) {}
    DWORD Step(size_t i, std::vector<int>* runs) {
        std::unique_lock<std::mutex> hold(lock);
        ++(*runs)[i];
        ++inside;
        most = std::max(most, inside);
        if (inside >= wanted) full.notify_all();
        full.wait_for(hold, std::chrono::seconds(1), [&] { return inside >= wanted || released; });
        released = true;
        --inside;
        return ERROR_SUCCESS;
    }
    const size_t wanted;
    std::mutex lock;
    std::condition_variable full;
    size_t inside = 0, most = 0;
    bool released = false;
};

TEST(RunTogetherTest, EveryStepRunsOnceOnAtMostTheThreadsAsked) {
    struct Case {
        size_t count, threads, expectedMost;
    };
    // Eight by default; more or fewer when asked; never more threads than steps.
    const std::vector<Case> cases = {{40, 0, 8}, {40, 32, 32}, {40, 3, 3}, {5, 32, 5}, {1, 32, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " steps, " << c.threads << " threads");
        Crowd crowd(c.expectedMost);
        std::vector<int> runs(c.count, 0);
        const auto step = [&](size_t i) { return crowd.Step(i, &runs); };
        const DWORD rc =
            c.threads == 0 ? plat::RunTogether(c.count, step) : plat::RunTogether(c.count, c.threads, step);
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), rc);
        EXPECT_EQ(std::vector<int>(c.count, 1), runs);
        EXPECT_EQ(c.expectedMost, crowd.most);
    }
}

TEST(RunTogetherTest, AFailureIsAnsweredAndTheOtherStepsStillRun) {
    std::atomic<int> ran{0};
    const DWORD rc = plat::RunTogether(50, 16, [&](size_t i) -> DWORD {
        ++ran;
        return i == 17 ? ERROR_WRITE_FAULT : ERROR_SUCCESS;
    });
    EXPECT_EQ(static_cast<DWORD>(ERROR_WRITE_FAULT), rc);
    EXPECT_EQ(50, ran.load());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), plat::RunTogether(0, 16, [](size_t) -> DWORD { return 1; }));
}

}  // namespace
