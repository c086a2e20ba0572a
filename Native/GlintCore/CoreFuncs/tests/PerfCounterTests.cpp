#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PerfData.h"
#include "Process.h"
#include "Runtime/PerfCounter.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

TEST(PerfCounterTest, LoadsFollowTheEngineFormulaAndCapAt99) {
    const struct {
        int32_t total, idle, process;
        int32_t wantProcess, wantMachine;
    } cases[] = {
        {800, 800, 0, 0, 0},      // idle machine
        {800, 400, 200, 25, 50},  // half busy, the process a quarter
        {100, 50, 50, 50, 50},    // one processor
        {800, 0, 800, 99, 99},    // everything fully used reads 99, not 0
        {800, 0, 1600, 99, 99},   // counters beyond the whole machine
        {0, 0, 0, 0, 0},          // no processor reported: taken as one
        {800, 900, 0, 0, 0},      // idle above total: busy is 0
        {850, 0, 0, 0, 94},       // processors = (850 + 99) / 100 = 9
    };
    for (const auto& c : cases) {
        const PerfLoads loads = ComputePerfLoads(c.total, c.idle, c.process);
        EXPECT_EQ(loads.process, c.wantProcess) << c.total << "/" << c.idle << "/" << c.process;
        EXPECT_EQ(loads.machine, c.wantMachine) << c.total << "/" << c.idle << "/" << c.process;
    }
}

TEST(PerfCounterTest, ResultCodesOfAnIdleSampler) {
    IPerfCounter* counter = GetPerfCounterInstance(L"", 50, 0xFFFFFFFFu);
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->Stop(), 3u) << "never started";
    EXPECT_EQ(counter->GetValues(nullptr), 1u);
    PERF_COUNTER_VALUES v;
    std::memset(&v, 0x5A, sizeof v);
    EXPECT_EQ(counter->GetValues(&v), 0u);
    EXPECT_EQ(v.ProcessCpu, 0);
    EXPECT_EQ(v.MachineWriteRate, 0);
    counter->Release();
}

// Burns processor time and writes through system calls until the sampler
// reports both, or a generous deadline passes.
TEST(PerfCounterTest, SamplesTheCurrentProgram) {
    plat::CpuTimes probe;
    if (!plat::ReadCpuTimes(&probe)) GTEST_SKIP() << "no /proc/stat on this host";
    IPerfCounter* counter = GetPerfCounterInstance(nullptr, 50, 0xFFFFFFFFu);
    ASSERT_NE(counter, nullptr);
    ASSERT_EQ(counter->Start(), 0u);
    EXPECT_EQ(static_cast<CPerfCounter*>(counter)->CurrentProcessId(), GetCurrentProcessId());

    std::atomic<bool> stop{false};
    std::vector<std::thread> burners;
    for (int i = 0; i < 2; ++i)
        burners.emplace_back([&] {
            volatile uint64_t x = 0;
            while (!stop) x = x + 1;
        });
    const std::string file = nox_test::MakeTempFolder("perf") + "/data";
    std::vector<char> block(256 * 1024, 'x');
    PERF_COUNTER_VALUES v{};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (FILE* f = std::fopen(file.c_str(), "wb")) {
            std::setvbuf(f, nullptr, _IONBF, 0);
            std::fwrite(block.data(), 1, block.size(), f);
            std::fclose(f);
        }
        std::this_thread::sleep_for(10ms);
        ASSERT_EQ(counter->GetValues(&v), 0u);
        if (v.ProcessCpu > 0 && v.ProcessWriteRate > 0 && v.MachineCpu > 0) break;
    }
    stop = true;
    for (auto& t : burners) t.join();
    EXPECT_GT(v.ProcessCpu, 0);
    EXPECT_LE(v.ProcessCpu, 99);
    EXPECT_GT(v.ProcessWriteRate, 0);
    EXPECT_GT(v.MachineCpu, 0);
    EXPECT_LE(v.MachineCpu, 99);
    EXPECT_GE(v.MachineReadRate, 0);

    EXPECT_EQ(counter->Stop(), 0u);
    ASSERT_EQ(counter->GetValues(&v), 0u);
    EXPECT_EQ(v.ProcessCpu, 0) << "values are zero after a stop";
    EXPECT_EQ(v.ProcessWriteRate, 0);
    EXPECT_EQ(v.MachineCpu, 0);
    EXPECT_EQ(counter->Stop(), 3u);
    // A stopped sampler starts again.
    EXPECT_EQ(counter->Start(), 0u);
    counter->Release();
}

// Two programs of the same name: the process id tells which one is sampled.
TEST(PerfCounterTest, FollowsTheProcessWithTheGivenId) {
    plat::CpuTimes probe;
    if (!plat::ReadCpuTimes(&probe)) GTEST_SKIP() << "no /proc/stat on this host";
    const pid_t child = nox_test::RunInChild([] {
        volatile uint64_t x = 0;
        for (;;) x = x + 1;
        return 0;
    });
    ASSERT_GT(child, 0);
    const std::wstring name = plat::GetProcessInstanceName(GetCurrentProcessId());
    ASSERT_EQ(plat::GetProcessInstanceName(static_cast<DWORD>(child)), name);

    std::unique_ptr<CPerfCounter> followed(new CPerfCounter(name, 50, static_cast<DWORD>(child)));
    std::unique_ptr<CPerfCounter> mine(new CPerfCounter(name, 50, 0xFFFFFFFFu));
    ASSERT_EQ(followed->Start(), 0u);
    ASSERT_EQ(mine->Start(), 0u);
    PERF_COUNTER_VALUES v{};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        followed->GetValues(&v);
        if (v.ProcessCpu > 0) break;
    }
    EXPECT_EQ(followed->CurrentProcessId(), static_cast<DWORD>(child));
    EXPECT_GT(v.ProcessCpu, 0);
    EXPECT_EQ(mine->CurrentProcessId(), GetCurrentProcessId());
    ::kill(child, SIGKILL);
    EXPECT_EQ(nox_test::WaitChild(child), 128 + SIGKILL);
    // The followed process is gone: the sampler falls back to the name's
    // other process (this one) and keeps running.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (followed->CurrentProcessId() == static_cast<DWORD>(child) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(followed->CurrentProcessId(), GetCurrentProcessId());
    // Destroyed while running: the destructor stops the worker first.
}

TEST(PerfCounterTest, UnknownProgramLeavesProcessValuesAtZero) {
    plat::CpuTimes probe;
    if (!plat::ReadCpuTimes(&probe)) GTEST_SKIP() << "no /proc/stat on this host";
    CPerfCounter counter(L"no-such-program-7f3a", 30, 0xFFFFFFFFu);
    ASSERT_EQ(counter.Start(), 0u);
    std::this_thread::sleep_for(150ms);
    PERF_COUNTER_VALUES v{};
    ASSERT_EQ(counter.GetValues(&v), 0u);
    EXPECT_EQ(counter.CurrentProcessId(), 0u);
    EXPECT_EQ(v.ProcessCpu, 0);
    EXPECT_EQ(v.ProcessReadRate, 0);
    EXPECT_EQ(counter.Stop(), 0u);
}

TEST(PerfDataTest, ProcessNamesAndCounters) {
    const DWORD self = GetCurrentProcessId();
    EXPECT_EQ(plat::GetProcessInstanceName(self), plat::GetProcessName());
    const std::vector<DWORD> same = plat::FindProcessesByInstanceName(plat::GetProcessName());
    EXPECT_NE(std::find(same.begin(), same.end(), self), same.end());
    plat::ProcessCounters c;
    ASSERT_TRUE(plat::ReadProcessCounters(self, &c));
    EXPECT_GT(c.readBytes, 0u) << "the program read its own libraries";
    EXPECT_FALSE(plat::ReadProcessCounters(0xFFFFFFF0u, &c));
    EXPECT_EQ(plat::GetProcessInstanceName(0xFFFFFFF0u), L"");
    plat::DiskCounters d;
    EXPECT_TRUE(plat::ReadDiskCounters(&d));
}

}  // namespace
