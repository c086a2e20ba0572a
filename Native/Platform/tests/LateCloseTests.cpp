/*
 * Checks that CloseLater destroys files on a thread other than the caller's until too many are
 * waiting, and that WaitForLateCloses returns once those handed over are closed. A SeenFile does
 * its work in its destructor, where it counts itself in a Gate owned by the test and blocks while
 * that gate is shut. The gate has to be opened before WaitForLateCloses, which would otherwise
 * never return, and it has to outlive the files that point to it.
 */
#include "LateClose.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A file whose close is seen: it records the thread that closes it and, while
// the gate is shut, holds that close back.
struct Gate {
    // Guards open alone; the counters are atomic because the test reads them while another thread
    // may be closing.
    std::mutex lock;
    std::condition_variable opened;
    bool open = true;
    std::atomic<int> closed{0};
    std::atomic<int> closedByCaller{0};
    // The thread that builds the Gate counts as the caller, so build it on the thread that calls
    // CloseLater.
    std::thread::id caller = std::this_thread::get_id();

    void Shut() {
        std::lock_guard<std::mutex> hold(lock);
        open = false;
    }
    // The flag changes under the lock, so a closing thread cannot find it false and then miss the
    // wake-up before it starts to wait.
    void Open() {
        {
            std::lock_guard<std::mutex> hold(lock);
            open = true;
        }
        opened.notify_all();
    }
};

class SeenFile final : public plat::IFile {
public:
    explicit SeenFile(Gate* gate) : gate_(gate) {}
    // The caller's thread skips the wait, since it would block before it could reach Open. closed
    // is raised last, so it stays 0 for files held at the gate.
    ~SeenFile() override {
        if (std::this_thread::get_id() == gate_->caller) {
            ++gate_->closedByCaller;
        } else {
            std::unique_lock<std::mutex> held(gate_->lock);
            gate_->opened.wait(held, [&] { return gate_->open; });
        }
        ++gate_->closed;
    }
    DWORD ReadAt(uint64_t, void*, size_t, size_t*) override { return ERROR_NOT_SUPPORTED; }
    DWORD WriteAt(uint64_t, const void*, size_t, size_t*) override { return ERROR_NOT_SUPPORTED; }
    DWORD GetSize(uint64_t*) override { return ERROR_NOT_SUPPORTED; }
    DWORD SetSize(uint64_t) override { return ERROR_NOT_SUPPORTED; }
    DWORD Allocate(uint64_t, uint64_t) override { return ERROR_NOT_SUPPORTED; }
    DWORD Sync() override { return ERROR_NOT_SUPPORTED; }
    DWORD LockRange(uint64_t, uint64_t, bool, bool) override { return ERROR_NOT_SUPPORTED; }
    DWORD UnlockRange(uint64_t, uint64_t) override { return ERROR_NOT_SUPPORTED; }
    bool IsUnbuffered() const override { return false; }
    const std::wstring& Path() const override { return path_; }
    int NativeHandle() const override { return -1; }

private:
    Gate* gate_;
    std::wstring path_ = L"C:\\seen";
};

TEST(LateClose, ClosesOnItsOwnThreadAndWaitsForEveryFileHandedOver) {
    Gate gate;
    gate.Shut();
    for (int i = 0; i < 5; ++i) plat::CloseLater(std::make_unique<SeenFile>(&gate));
    // A null file is accepted and not counted: closed still ends at 5.
    plat::CloseLater(nullptr);
    EXPECT_EQ(gate.closed.load(), 0) << "the caller went on while the closes wait";
    gate.Open();
    plat::WaitForLateCloses();
    EXPECT_EQ(gate.closed.load(), 5);
    EXPECT_EQ(gate.closedByCaller.load(), 0);
}

TEST(LateClose, BeyondTheLimitTheCallerClosesAtOnce) {
    Gate gate;
    gate.Shut();
    // Nothing finishes while the gate is shut. The file the closing thread already holds has to
    // count towards the limit too, or the extra one below would still fit.
    for (size_t i = 0; i < plat::kLateCloseMaxWaiting; ++i) plat::CloseLater(std::make_unique<SeenFile>(&gate));
    EXPECT_EQ(gate.closedByCaller.load(), 0);
    plat::CloseLater(std::make_unique<SeenFile>(&gate));
    EXPECT_EQ(gate.closedByCaller.load(), 1) << "one over the limit is closed by its caller";
    gate.Open();
    plat::WaitForLateCloses();
    EXPECT_EQ(gate.closed.load(), static_cast<int>(plat::kLateCloseMaxWaiting) + 1);
}

TEST(LateClose, AForkedChildClosesOnAThreadOfItsOwn) {
    // The child is forked just as the parent's closing thread is woken, or
    // while it closes: the child inherits that thread's lock and wake-up
    // state, but not the thread.
    Gate parentGate;
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        plat::CloseLater(std::make_unique<SeenFile>(&parentGate));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(20);  // a child left waiting fails, not hangs
            Gate gate;
            // A default id equals no running thread's, so the destructor takes the waiting branch;
            // this gate is open, so it passes straight through.
            gate.caller = std::thread::id();  // every close counts as late
            // A parent's file inherited at the fork would count in the child's copy of parentGate,
            // so 3 is exact here.
            for (int i = 0; i < 3; ++i) plat::CloseLater(std::make_unique<SeenFile>(&gate));
            plat::WaitForLateCloses();
            ::_exit(gate.closed.load() == 3 ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Fails when the alarm's signal ended the child, which is how a hang shows up.
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ", status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
    plat::WaitForLateCloses();
    EXPECT_EQ(parentGate.closed.load(), kRounds);
}

}  // namespace
