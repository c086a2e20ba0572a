// Purges cut off and run again: a power cut after each file operation in turn
// (the fault-injecting files layer: journal flushes, renames, deletions), and
// processes killed at random moments. Every rerun ends exactly where an
// uninterrupted purge ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "FaultFs.h"
#include "Purge/PurgeByPhases.h"
#include "Purge/tests/PurgeTestSupport.h"
#include "SessionMerge/DiskChain.h"

namespace {

using namespace purge_test;

bool LongTests() { return std::getenv("NOX_LONG_TESTS") != nullptr; }

struct Road {
    const char* name;
    DWORD format;
    bool encrypted;
    std::function<DWORD(const Chain&)> run;
    std::vector<DWORD> kept;
    // Every session still in the index reads as before after any cut (not
    // so for native disks: between their moves in the purge's phase 3 the
    // kept session's disk is not in place until the purge is run again).
    bool readableAtEveryCut = false;
};

// Every copy goes as soon as its case is done: the matrix makes dozens.
struct RemovedAtEnd {
    const Chain& chain;
    ~RemovedAtEnd() {
        std::error_code ignored;
        std::filesystem::remove_all(chain.host, ignored);
    }
};

// Cuts the power after the k-th mutating file operation of the purge, for
// every k (short form: the first 4, ten spread over the rest and the last 8;
// NOX_LONG_TESTS=1 cuts after every one).
void PowerCutMatrix(const Road& road) {
    SCOPED_TRACE(road.name);
    CDiskChain::SetMoveRetryWaitForTesting(1);
    SetCrashedSession(0);
    const Chain base = MakeChain({road.format, road.encrypted, 512 * 1024, 4, 31, 0});
    RemovedAtEnd removeBase{base};
    const SessionItems listed = {{1, 101}, {2, 102}, {3, 103}, {4, 104}};
    uint64_t total = 0;
    SessionItems expected;
    {
        Chain c = CopyChain(base);
        RemovedAtEnd removeCopy{c};
        SetSessionList(listed);
        {
            nox_test::FaultFs fs;
            nox_test::ScopedFs scoped(fs);
            fs.SyncEverything();
            fs.ResetOperationCount();
            ASSERT_EQ(0u, road.run(c));
            total = fs.OperationCount();
        }
        ExpectPurgedState(c, road.kept);
        expected = GetSessionList();
        EXPECT_NE(listed, expected);
    }
    ASSERT_GT(total, 10u);
    const uint64_t stride = std::max<uint64_t>(1, total / 10);
    for (uint64_t k = 1; k <= total; ++k) {
        if (!LongTests() && k > 4 && k % stride != 0 && k + 8 < total) continue;
        SCOPED_TRACE(::testing::Message() << "power cut after operation " << k << " of " << total);
        Chain c = CopyChain(base);
        RemovedAtEnd removeCopy{c};
        SetSessionList(listed);
        {
            nox_test::FaultFs fs;
            nox_test::ScopedFs scoped(fs);
            fs.SyncEverything();
            fs.ResetOperationCount();
            fs.CrashAfter(k);
            road.run(c);
            ASSERT_EQ(0u, fs.Recover());
        }
        if (road.readableAtEveryCut) ExpectRecoveryPointsRead(c, road.kept);
        ASSERT_EQ(0u, road.run(c));
        ExpectPurgedState(c, road.kept);
        EXPECT_EQ(expected, GetSessionList());
        if (::testing::Test::HasFailure()) return;
    }
}

DWORD MergeFirstThree(const Chain& c) { return SafePurgeSession(1, c.root.c_str(), 1, 3, 0, nullptr, nullptr); }

TEST(PurgeCrash, PowerCutAfterEveryStepOfAMerge) {
    PowerCutMatrix({"merge", kDiskFormatNative, false, &MergeFirstThree, {3, 4}});
}

// VHD disks: the image merge folds each disk into its parent in turn.
TEST(PurgeCrash, PowerCutAfterEveryStepOfAMergeOfVhdDisks) {
    PowerCutMatrix({"vhd merge", kDiskFormatVhd, false, &MergeFirstThree, {3, 4}, true});
}

// Native images under the VHD names (an encrypted session of the VHD format).
TEST(PurgeCrash, PowerCutAfterEveryStepOfAMergeOfEncryptedVhdSessions) {
    PowerCutMatrix({"encrypted vhd merge", kDiskFormatVhd, true, &MergeFirstThree, {3, 4}});
}

// Batches [1, 2] and [2, 3]: cuts after the first batch has merged session 1
// away, and inside the second.
TEST(PurgeCrash, PowerCutAfterEveryStepOfABatchedMerge) {
    PowerCutMatrix({"batched merge",
                    kDiskFormatNative,
                    false,
                    [](const Chain& c) { return SafePurgeSession(1, c.root.c_str(), 1, 3, 2, nullptr, nullptr); },
                    {3, 4}});
}

TEST(PurgeCrash, PowerCutAfterEveryStepOfADirectDelete) {
    PowerCutMatrix({"delete", kDiskFormatNative, false,
                    [](const Chain& c) { return SafePurgeSession(4, c.root.c_str(), 3, 4, 0, nullptr, nullptr); },
                    {1, 2},
                    true});
}

TEST(PurgeCrash, PowerCutAfterEveryStepOfAPurgeByPhases) {
    PowerCutMatrix({"by phases", kDiskFormatVhd, false,
                    [](const Chain& c) {
                        const DWORD queued = BLIPurgeOneSession(c.root, 1);
                        if (queued && queued != ERROR_PURGE_SESSION_NOT_EXIST) return queued;
                        return BLIPurgeSessions(c.root, 0, nullptr, nullptr);
                    },
                    {2, 3, 4},
                    true});
}

// A purge process killed at random moments, then run again to its end; of
// VHD disks, every session still in the index reads as before meanwhile.
TEST(PurgeCrash, KilledPurgeProcessesResume) {
    CDiskChain::SetMoveRetryWaitForTesting(1);
    SetCrashedSession(0);
    for (DWORD format : {kDiskFormatNative, kDiskFormatVhd}) {
        SCOPED_TRACE(format == kDiskFormatVhd ? "vhd" : "native");
        const Chain base = MakeChain({format, false, 512 * 1024, 5, 32, 0});
        RemovedAtEnd removeBase{base};
        std::mt19937 rng(7);
        const int rounds = LongTests() ? 40 : 2;
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(round);
            Chain c = CopyChain(base);
            RemovedAtEnd removeCopy{c};
            for (int kill = 0; kill < 3; ++kill) {
                const pid_t child = nox_test::RunInChild([&]() {
                    return static_cast<int>(SafePurgeSession(1, c.root.c_str(), 1, 4, 2, nullptr, nullptr) & 0x7F);
                });
                usleep(20000 + rng() % 400000);
                ::kill(child, SIGKILL);
                nox_test::WaitChild(child);
            }
            if (format == kDiskFormatVhd) ExpectRecoveryPointsRead(c, {4, 5});
            ASSERT_EQ(0u, SafePurgeSession(1, c.root.c_str(), 1, 4, 2, nullptr, nullptr));
            ExpectPurgedState(c, {4, 5});
            if (::testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
