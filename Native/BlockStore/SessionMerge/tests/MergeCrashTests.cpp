// Merges cut off: killed with SIGKILL after N merged blocks, or stopped from
// another process. Afterwards every session still enumerated reads as
// before, and MergeSessions with (0, 0) ends the merge exactly as an
// uninterrupted one would, leaving no mark behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FaultFs.h"
#include "KernelObjects.h"
#include "SessionMerge/MergeHelper.h"
#include "SessionMerge/tests/MergeCrashSupport.h"

namespace {

using namespace merge_test;

struct Direction {
    DWORD type;
    const char* name;
};
const Direction kDirections[] = {{1, "newer into older"}, {2, "older into newer"}};

// ---- SIGKILL -----------------------------------------------------------------------------------

class KilledMerge : public ::testing::TestWithParam<Direction> {};

TEST_P(KilledMerge, EveryNBlocksThenResumedEndsLikeAnUninterruptedMerge) {
    const Direction d = GetParam();
    const int runs = image_test::LongTests() ? 60 : 20;
    // Sessions 1..4 merged, 5 depends on 4; 1 MiB disks (16 blocks).
    const Chain base = MakeChain(CrashSpec(kDiskFormatNative, 1024 * 1024, 5));
    const DWORD first = 1, last = 4;
    // How many blocks an uninterrupted merge reports.
    int total = 0;
    {
        Chain c = CopyChain(base);
        RecordingCallback cb;
        ASSERT_EQ(0u, MergeSessions(c.root, first, last, &cb, nullptr, d.type));
        total = cb.blocks;
        ExpectMergedState(c, first, last);
    }
    ASSERT_GT(total, 4);
    for (int run = 0; run < runs; ++run) {
        const int killAt = 1 + (run * 7 + static_cast<int>(d.type)) % total;
        SCOPED_TRACE(::testing::Message() << d.name << ", killed after block " << killAt);
        Chain c = CopyChain(base);
        const pid_t pid = fork();
        if (pid == 0) {
            RecordingCallback cb;
            cb.onProgress = [&](const MergeProgressRecord&) {
                if (cb.blocks >= killAt) raise(SIGKILL);
            };
            MergeSessions(c.root, first, last, &cb, nullptr, d.type);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        ExpectCutOffState(c, first, last);
        ASSERT_EQ(0u, MergeSessions(c.root, 0, 0, nullptr, nullptr, d.type));
        ExpectMergedState(c, first, last);
    }
}

INSTANTIATE_TEST_SUITE_P(MergeCrash, KilledMerge, ::testing::ValuesIn(kDirections),
                         [](const ::testing::TestParamInfo<Direction>& p) {
                             return p.param.type == 1 ? std::string("NewerIntoOlder") : std::string("OlderIntoNewer");
                         });

// ---- Stop from another process -------------------------------------------------------------------

TEST(MergeCrash, AStopFromAnotherProcessEndsTheMergeAtTheNextBlock) {
    const Chain base = MakeChain(CrashSpec(kDiskFormatNative, 1024 * 1024, 4));
    const std::wstring name = plat::Format(L"NoxMergeStop%u", static_cast<unsigned>(getpid()));
    std::unique_ptr<plat::NamedEvent> event;
    ASSERT_EQ(0u, plat::NamedEvent::Create(name, true, false, &event));
    for (const Direction& d : kDirections) {
        SCOPED_TRACE(d.name);
        Chain c = CopyChain(base);
        event->Reset();
        constexpr int kStopAt = 3;
        RecordingCallback cb;
        cb.isStopped = [&] { return event->Wait(0) == WAIT_OBJECT_0 ? TRUE : FALSE; };
        cb.onProgress = [&](const MergeProgressRecord&) {
            if (cb.blocks != kStopAt || event->Wait(0) == WAIT_OBJECT_0) return;
            // Another process asks the merge to stop.
            const pid_t pid = fork();
            if (pid == 0) {
                std::unique_ptr<plat::NamedEvent> other;
                _exit(plat::NamedEvent::Open(name, &other) == 0 && other->Set() ? 0 : 1);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        };
        EXPECT_EQ(3u, MergeSessions(c.root, 1, 4, &cb, nullptr, d.type));
        // Polled before (older into newer) or after (newer into older) each block.
        EXPECT_LE(cb.blocks, kStopAt + 1);
        EXPECT_EQ(std::vector<BOOL>{FALSE}, cb.ended);
        // Every disk of every session reads as before; a resume finishes.
        for (const auto& [session, disks] : c.models) EXPECT_TRUE(ReadSession(c, session, 1) == disks.at(1)) << session;
        ASSERT_EQ(0u, MergeSessions(c.root, 0, 0, nullptr, nullptr, d.type));
        ExpectMergedState(c, 1, 4);
    }
}

}  // namespace
