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
#include "ForwardingFs.h"
#include "Image/Vhd2Format.h"
#include "Purge/PurgeByPhases.h"
#include "Purge/tests/PurgeTestSupport.h"
#include "Session/SessionExports.h"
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
    // Every session still in the index reads as before after any cut, as
    // soon as it is opened through the library. For native disks phase 3
    // moves the kept session's own disk to ToPurge, then the merged base
    // disk into its folder under a temporary name, then to the disk's name;
    // between the first two moves no name holds the disk until the opening
    // of a session finishes the moves from the journal.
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

bool IsTemporaryName(const std::wstring& path) {
    return path.size() > 4 && path.compare(path.size() - 4, 4, VHD2_TEMP_SUFFIX) == 0;
}

bool IsSessionDiskFile(const std::wstring& path) {
    const size_t sep = path.find_last_of(L"\\/");
    return path.compare(sep == std::wstring::npos ? 0 : sep + 1, 4, L"disk") == 0;
}

// Notes the renames that move a disk's files out of a session's folder to
// ToPurge or through a temporary name (the purge's phase 3), by the number
// the faulting layer gives each.
class DiskMoveWatch final : public nox_test::ForwardingFs {
public:
    explicit DiskMoveWatch(nox_test::FaultFs& fs) : ForwardingFs(fs), fs_(fs) {}
    DWORD Rename(const std::wstring& from, const std::wstring& to, bool replace) override {
        const bool out = IsSessionDiskFile(from) && from.find(L"VStore") != std::wstring::npos &&
                         to.find(L"ToPurge") != std::wstring::npos;
        if (out || IsTemporaryName(from) || IsTemporaryName(to)) moves.push_back(fs_.OperationCount() + 1);
        return ForwardingFs::Rename(from, to, replace);
    }
    std::vector<uint64_t> moves;

private:
    nox_test::FaultFs& fs_;
};

// Cuts the power after the k-th mutating file operation of the purge, for
// every k (short form: the first 4, ten spread over the rest, the last 8,
// and the one after each move of a disk's files in phase 3, which flushes
// the move; NOX_LONG_TESTS=1 cuts after every one).
void PowerCutMatrix(const Road& road) {
    SCOPED_TRACE(road.name);
    CDiskChain::SetMoveRetryWaitForTesting(1);
    SetCrashedSession(0);
    const Chain base = MakeChain({road.format, road.encrypted, 512 * 1024, 4, 31, 0});
    RemovedAtEnd removeBase{base};
    const SessionItems listed = {{1, 101}, {2, 102}, {3, 103}, {4, 104}};
    uint64_t total = 0;
    SessionItems expected;
    std::vector<uint64_t> moves;
    {
        Chain c = CopyChain(base);
        RemovedAtEnd removeCopy{c};
        SetSessionList(listed);
        {
            nox_test::FaultFs fs;
            DiskMoveWatch watch(fs);
            nox_test::ScopedFs scoped(watch);
            fs.SyncEverything();
            fs.ResetOperationCount();
            ASSERT_EQ(0u, road.run(c));
            total = fs.OperationCount();
            moves = watch.moves;
        }
        ExpectPurgedState(c, road.kept);
        expected = GetSessionList();
        EXPECT_NE(listed, expected);
    }
    ASSERT_GT(total, 10u);
    const uint64_t stride = std::max<uint64_t>(1, total / 10);
    const auto afterMove = [&](uint64_t k) { return std::find(moves.begin(), moves.end(), k - 1) != moves.end(); };
    for (uint64_t k = 1; k <= total; ++k) {
        if (!LongTests() && k > 4 && k % stride != 0 && k + 8 < total && !afterMove(k)) continue;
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
        // Read as a restore would, before the purge is run again: its files
        // as they lie (a disk in the middle of its moves may refuse to open,
        // never read other data) and, cut while the merged disks moved, once
        // each session was opened through the library.
        const bool moving = RecordedPhase(c) == 3;
        ExpectRecoveryPointsRead(c, road.kept, !road.readableAtEveryCut && moving);
        if (moving) {
            for (DWORD s : IndexedSessions(c)) {
                IQxSession* opened = nullptr;
                EXPECT_EQ(0u, OpenSession2(c.root.c_str(), s, &opened, nullptr, nullptr)) << "session " << s;
                if (opened) opened->Release();
            }
            EXPECT_EQ(4, RecordedPhase(c));
            ExpectRecoveryPointsRead(c, road.kept);
        }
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
    PowerCutMatrix({"delete",
                    kDiskFormatNative,
                    false,
                    [](const Chain& c) { return SafePurgeSession(4, c.root.c_str(), 3, 4, 0, nullptr, nullptr); },
                    {1, 2},
                    true});
}

TEST(PurgeCrash, PowerCutAfterEveryStepOfAPurgeByPhases) {
    PowerCutMatrix({"by phases",
                    kDiskFormatVhd,
                    false,
                    [](const Chain& c) {
                        const DWORD queued = BLIPurgeOneSession(c.root, 1);
                        if (queued && queued != ERROR_PURGE_SESSION_NOT_EXIST) return queued;
                        return BLIPurgeSessions(c.root, 0, nullptr, nullptr);
                    },
                    {2, 3, 4},
                    true});
}

// A purge process killed at random moments, then run again to its end;
// every session still in the index reads as before meanwhile (of native
// disks, or refuses to open in phase 3: see Road).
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
            ExpectRecoveryPointsRead(c, {4, 5}, format == kDiskFormatNative && RecordedPhase(c) == 3);
            ASSERT_EQ(0u, SafePurgeSession(1, c.root.c_str(), 1, 4, 2, nullptr, nullptr));
            ExpectPurgedState(c, {4, 5});
            if (::testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
