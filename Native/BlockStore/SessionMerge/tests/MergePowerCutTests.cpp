// Merges cut by a power failure after each file operation in turn (the
// fault-injecting files layer): afterwards every session still enumerated
// reads as before, and MergeSessions with (0, 0) (then, when the cut came
// while the sessions were being hidden, the caller's merge of the range)
// ends the merge exactly as an uninterrupted one would.
#include <gtest/gtest.h>

#include "FaultFs.h"
#include "SessionMerge/MergeHelper.h"
#include "SessionMerge/tests/MergeCrashSupport.h"

namespace {

using namespace merge_test;

// ---- Power cuts ----------------------------------------------------------------------------------

// Cuts the power after the k-th file operation of the merge, for every k
// (the short form: the first 8, every 10th and the last 25), then checks
// the state and resumes.
void PowerCutMatrix(DWORD format, DWORD type) {
    // A rename refused by the cut power is tried again without the long wait.
    CDiskChain::SetMoveRetryWaitForTesting(1);
    const Chain base = MakeChain(CrashSpec(format, 512 * 1024, 4));
    const DWORD first = 1, last = 3;
    uint64_t total = 0;
    {
        Chain c = CopyChain(base);
        nox_test::FaultFs fs;
        nox_test::ScopedFs scoped(fs);
        fs.SyncEverything();
        fs.ResetOperationCount();
        ASSERT_EQ(0u, MergeSessions(c.root, first, last, nullptr, nullptr, type));
        total = fs.OperationCount();
    }
    ASSERT_GT(total, 10u);
    const bool all = image_test::LongTests();
    int committed = 0;
    for (uint64_t k = 1; k <= total; ++k) {
        if (!all && k > 8 && k % 10 != 0 && k + 25 < total) continue;
        SCOPED_TRACE(::testing::Message() << "power cut after operation " << k << " of " << total);
        Chain c = CopyChain(base);
        {
            nox_test::FaultFs fs;
            nox_test::ScopedFs scoped(fs);
            fs.SyncEverything();
            fs.ResetOperationCount();
            fs.CrashAfter(k);
            MergeSessions(c.root, first, last, nullptr, nullptr, type);
            ASSERT_EQ(0u, fs.Recover());
        }
        ExpectCutOffState(c, first, last);
        if (!plat::PathExists(c.DiskPath(first, 1))) ++committed;
        ASSERT_EQ(0u, MergeSessions(c.root, 0, 0, nullptr, nullptr, type));
        // A cut before every session was hidden leaves a shorter range (the
        // hidden ones and the session after them), which the resume merged;
        // the caller's merge of the whole range then does the rest.
        bool rest = false;
        for (DWORD s = first; s < last; ++s) rest |= InIndex(c, s);
        if (rest) {
            ASSERT_EQ(0u, MergeSessions(c.root, first, last, nullptr, nullptr, type));
        }
        ExpectMergedState(c, first, last);
    }
    EXPECT_GT(committed, 0);
}

TEST(MergeCrash, PowerCutAfterEveryStepNewerIntoOlder) { PowerCutMatrix(kDiskFormatNative, 1); }
TEST(MergeCrash, PowerCutAfterEveryStepOlderIntoNewer) { PowerCutMatrix(kDiskFormatNative, 2); }
TEST(MergeCrash, PowerCutAfterEveryStepVhd) { PowerCutMatrix(kDiskFormatVhd, 1); }

}  // namespace
