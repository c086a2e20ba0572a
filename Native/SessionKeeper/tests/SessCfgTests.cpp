#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "Errors.h"
#include "FaultFs.h"
#include "KeeperTestSupport.h"
#include "SessCfg/SessCfgFile.h"

using namespace keeper_test;
using sesskeeper::DecodeSessCfg;
using sesskeeper::SessCfgEntry;
using sesskeeper::SessCfgForm;

namespace {

using Entries = std::vector<std::pair<uint32_t, uint32_t>>;

using nox_test::LongTests;

class SessCfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        a_ = drive_.Folder(L"A");
        LinkChain({a_});
    }
    Drive drive_;
    std::wstring a_;
};

using TwoFolderCfgTest = TwoFolderChain;

}  // namespace

TEST_F(SessCfgTest, AddIsByteExactAgainstTheLayout) {
    WriteCfg(a_, CfgBytes({{12, 1}, {5, 1}, {1, 1}}));
    ASSERT_EQ(0u, QxAddFullSessCfg(a_, 9));
    EXPECT_EQ(CfgBytes({{12, 1}, {9, 1}, {5, 1}, {1, 1}}), ReadCfg(a_));
    // Listed already: nothing changes, an entry under merge keeps its state.
    WriteCfg(a_, CfgBytes({{12, 1}, {5, 0}}));
    ASSERT_EQ(0u, QxAddFullSessCfg(a_, 5));
    EXPECT_EQ(CfgBytes({{12, 1}, {5, 0}}), ReadCfg(a_));
    // Smaller than every entry: at the end.
    ASSERT_EQ(0u, QxAddFullSessCfg(a_, 3));
    EXPECT_EQ(CfgBytes({{12, 1}, {5, 0}, {3, 1}}), ReadCfg(a_));
}

TEST_F(SessCfgTest, MissingFileIsRebuiltNewestFirstFromTheSessions) {
    AddSession(a_, 1, L"Full");
    AddSession(a_, 2, L"Incremental");
    AddSession(a_, 3, L"Full");
    AddSession(a_, 4, L"Incremental");
    AddSession(a_, 6, L"Full");
    // Session 6 is being merged: its index file is set aside.
    ASSERT_EQ(0u, plat::CreateDirectoryTree(Join(a_, L"ToPurge")));
    ASSERT_EQ(
        0u, plat::Fs().Rename(Join(a_, L"Index\\S0000000006.idx"), Join(a_, L"ToPurge\\S0000000006.idx_step1"), false));
    std::vector<uint32_t> all;
    ASSERT_EQ(0u, QxGetFullSessCfg(a_, all, 1));
    EXPECT_EQ(std::vector<uint32_t>({6, 3, 1}), all);
    EXPECT_EQ(CfgBytes({{6, 0}, {3, 1}, {1, 1}}), ReadCfg(a_));
    // The lock file is gone with its last holder.
    EXPECT_FALSE(plat::PathExists(Join(a_, L"SessCfgLck")));
}

TEST_F(SessCfgTest, ShortStrayAndForeignFiles) {
    // A header and 3 stray bytes: no entry.
    WriteCfg(a_, CfgBytes({}) + "xyz");
    std::vector<uint32_t> list;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, QxGetFullSessCfg(a_, list, 1));
    // A file of another kind is not touched.
    std::string foreign = CfgBytes({{7, 1}});
    foreign[0] = 'X';
    WriteCfg(a_, foreign);
    EXPECT_EQ(ERROR_NO_MATCH, QxGetFullSessCfg(a_, list, 1));
    EXPECT_EQ(ERROR_BAD_ENVIRONMENT, QxAddFullSessCfg(a_, 9));
    EXPECT_EQ(foreign, ReadCfg(a_));
    // A cut file (shorter than its header) is rebuilt: no session here.
    WriteCfg(a_, CfgBytes({{7, 1}}).substr(0, 100));
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, QxGetFullSessCfg(a_, list, 1));
    EXPECT_EQ(CfgBytes({}), ReadCfg(a_));
    EXPECT_TRUE(list.empty());
}

TEST_F(SessCfgTest, ListingLeavesMergingOnesOutUnlessAskedFor) {
    WriteCfg(a_, CfgBytes({{12, 1}, {5, 0}}));
    std::vector<uint32_t> full, all;
    ASSERT_EQ(0u, QxGetFullSessCfg(a_, full, 0));
    ASSERT_EQ(0u, QxGetFullSessCfg(a_, all, 1));
    EXPECT_EQ(std::vector<uint32_t>({12}), full);
    EXPECT_EQ(std::vector<uint32_t>({12, 5}), all);
}

TEST_F(SessCfgTest, AnUnsortedFileIsReadInLookupOrder) {
    WriteCfg(a_, CfgBytes({{1, 1}, {5, 1}, {12, 1}, {5, 0}}));
    std::vector<uint32_t> all;
    ASSERT_EQ(0u, QxGetFullSessCfg(a_, all, 1));
    EXPECT_EQ(std::vector<uint32_t>({12, 5, 1}), all);
    AddSession(a_, 8, L"Incremental");
    DWORD full = 0;
    ASSERT_EQ(0u, QxGetFullSess4Inc(&full, 8, a_.c_str()));
    EXPECT_EQ(5u, full);
}

TEST_F(SessCfgTest, RemoveAndMarkAsMerge) {
    WriteCfg(a_, CfgBytes({{12, 1}, {5, 1}, {1, 1}}));
    AddSession(a_, 5, L"Full");
    ASSERT_EQ(0u, QxRmvFullSessCfg(a_, 12));
    EXPECT_EQ(0u, QxRmvFullSessCfg(a_, 12));  // not listed: nothing to do
    EXPECT_EQ(CfgBytes({{5, 1}, {1, 1}}), ReadCfg(a_));
    ASSERT_EQ(0u, QxMarkFullSessAsMerge(a_, 5));
    EXPECT_EQ(CfgBytes({{5, 0}, {1, 1}}), ReadCfg(a_));
    EXPECT_EQ(ERROR_NOT_FOUND, QxMarkFullSessAsMerge(a_, 7));  // no such session
    WriteCfg(a_, CfgBytes({}));
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, QxRmvFullSessCfg(a_, 5));
}

TEST_F(SessCfgTest, FullSessionLookupComparesVersionsAsNumbers) {
    struct Case {
        const wchar_t* version;
        DWORD rc;
        DWORD full;
    };
    // Session 8 depends on 5, which is under merge: usable while this
    // engine's format (2.1) is at least session 8's.
    const Case cases[] = {
        {L"2.0", 0, 5}, {L"2.1", 0, 5}, {L"1.5", 0, 5}, {L"3.0", ERROR_NOT_FOUND, 0}, {L"2.2", ERROR_NOT_FOUND, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.version));
        WriteCfg(a_, CfgBytes({{12, 1}, {5, 0}, {1, 1}}));
        AddSession(a_, 8, L"Incremental", c.version);
        DWORD full = 99;
        EXPECT_EQ(c.rc, QxGetFullSess4Inc(&full, 8, a_.c_str()));
        EXPECT_EQ(c.full, full);
    }
    WriteCfg(a_, CfgBytes({{12, 1}, {5, 1}, {1, 1}}));
    DWORD full = 0;
    ASSERT_EQ(0u, QxGetFullSess4Inc(&full, 8, a_.c_str()));
    EXPECT_EQ(5u, full);
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), QxGetFullSess4Inc(&full, 8, nullptr));
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), QxGetFullSess4Inc(nullptr, 8, a_.c_str()));
    EXPECT_NE(0u, QxGetFullSess4Inc(&full, 77, a_.c_str()));  // no such session
    EXPECT_EQ(0u, full);
}

TEST_F(TwoFolderCfgTest, FullSessionIsFoundOverTheChain) {
    DWORD full = 0;
    ASSERT_EQ(0u, QxGetFullSess4Inc(&full, 9, b_.c_str()));
    EXPECT_EQ(4u, full);
    // Asked through the older folder, the session is still found in the newer one.
    ASSERT_EQ(0u, QxGetFullSess4Inc(&full, 7, a_.c_str()));
    EXPECT_EQ(4u, full);
    ASSERT_EQ(0u, QxGetFullSess4Inc(&full, 3, b_.c_str()));
    EXPECT_EQ(1u, full);
    // The walk rebuilt each folder's list on its way.
    EXPECT_EQ(CfgBytes({}), ReadCfg(b_));
    EXPECT_EQ(CfgBytes({{4, 1}, {1, 1}}), ReadCfg(a_));
}

TEST_F(TwoFolderCfgTest, MarkAsFullRemovesOnlyAMergedPredecessor) {
    ASSERT_EQ(0u, QxAddFullSessCfg(b_, 9));  // lists nothing else in B
    // Session 7 becomes full, 6 was not marked: its absence from every list is fine.
    ASSERT_EQ(0u, QxMarkSessAsFull(a_, 7));
    EXPECT_EQ(CfgBytes({{9, 1}, {7, 1}}), ReadCfg(b_));
    // 5 (listed in A, under merge) merged into 6: 6 becomes full, 5's entry goes.
    ASSERT_EQ(0u, QxAddFullSessCfg(a_, 5));
    ASSERT_EQ(0u, QxMarkFullSessAsMerge(b_, 5));
    ASSERT_EQ(0u, QxMarkSessAsFull(b_, 6));
    EXPECT_EQ(CfgBytes({{9, 1}, {7, 1}, {6, 1}}), ReadCfg(b_));
    EXPECT_EQ(CfgBytes({{4, 1}, {1, 1}}), ReadCfg(a_));
    // 4 is a full session that stays: 5 becoming full keeps 4's entry.
    ASSERT_EQ(0u, QxMarkSessAsFull(b_, 5));
    EXPECT_EQ(CfgBytes({{5, 1}, {4, 1}, {1, 1}}), ReadCfg(a_));
    // A session no folder holds.
    EXPECT_EQ(ERROR_NOT_FOUND, QxMarkSessAsFull(b_, 30));
}

TEST_F(TwoFolderCfgTest, AWriteThatFailsLeavesTheOldListAndSaysSo) {
    ASSERT_EQ(0u, QxAddFullSessCfg(b_, 9));
    const std::string before = ReadCfg(b_);
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE(k);
        nox_test::FaultFs fs;
        nox_test::ScopedFs use(fs);
        fs.FailOperation(k, ERROR_DISK_FULL, L"B\\SessCfg.ses");
        const DWORD rc = QxMarkSessAsFull(b_, 7);
        const bool hit = fs.FaultsInjected() > 0;
        fs.ClearFaults();
        const std::string after = ReadCfg(b_);
        if (!hit) {
            EXPECT_EQ(0u, rc);
            EXPECT_EQ(CfgBytes({{9, 1}, {7, 1}}), after);
            break;
        }
        EXPECT_NE(0u, rc);
        // The old list, or (only when the folder flush failed) the new one.
        EXPECT_TRUE(after == before || after == CfgBytes({{9, 1}, {7, 1}}));
        WriteCfg(b_, before);
    }
}

TEST_F(TwoFolderCfgTest, ACrashAtAnyStepLeavesTheOldOrTheNewList) {
    ASSERT_EQ(0u, QxAddFullSessCfg(b_, 9));
    const std::string before = ReadCfg(b_);
    const std::string added = CfgBytes({{9, 1}, {8, 1}});
    for (uint64_t k = 0;; ++k) {
        SCOPED_TRACE(k);
        nox_test::FaultFs fs;
        nox_test::ScopedFs use(fs);
        fs.SyncEverything();
        fs.CrashAfter(k);
        const DWORD rc = QxAddFullSessCfg(b_, 8);
        const bool crashed = fs.PowerIsCut();
        ASSERT_EQ(0u, fs.Recover());
        const std::string after = ReadCfg(b_);
        EXPECT_TRUE(after == before || after == added) << after.size();
        if (!crashed) {
            EXPECT_EQ(0u, rc);
            EXPECT_EQ(added, after);
            break;
        }
        WriteCfg(b_, before);
    }
}

TEST_F(SessCfgTest, TwoProcessesAddingAndRemovingLeaveAnOrderedFile) {
    // 1000 adds and removes between the two (the long form: ten times as many).
    const int rounds = LongTests() ? 2500 : 250;
    ASSERT_EQ(0u, QxAddFullSessCfg(a_, 1000000));
    const std::wstring folder = a_;
    // Each process adds and removes its own numbers (odd or even), keeping
    // every tenth; a lock it cannot get is asked for again, as callers do.
    auto worker = [folder, rounds](uint32_t parity) {
        for (int i = 0; i < rounds; ++i) {
            const uint32_t n = 2 * static_cast<uint32_t>(i) + parity + 2;
            DWORD rc;
            while ((rc = QxAddFullSessCfg(folder, n)) == ERROR_SHARING_VIOLATION) {
            }
            if (rc) return 10;
            if (i % 10 == 0) continue;
            while ((rc = QxRmvFullSessCfg(folder, n)) == ERROR_SHARING_VIOLATION) {
            }
            if (rc) return 11;
        }
        return 0;
    };
    const pid_t odd = nox_test::RunInChild([&] { return worker(1); });
    const pid_t even = nox_test::RunInChild([&] { return worker(0); });
    EXPECT_EQ(0, nox_test::WaitChild(odd));
    EXPECT_EQ(0, nox_test::WaitChild(even));
    Entries expected = {{1000000, 1}};
    for (int i = rounds - 1; i >= 0; --i)
        if (i % 10 == 0) {
            expected.push_back({2 * static_cast<uint32_t>(i) + 1 + 2, 1});
            expected.push_back({2 * static_cast<uint32_t>(i) + 0 + 2, 1});
        }
    EXPECT_EQ(CfgBytes(expected), ReadCfg(a_));
}

TEST_F(SessCfgTest, KilledWhileRewritingLeavesTheOldOrTheNewFile) {
    const int kills = LongTests() ? 200 : 20;
    WriteCfg(a_, CfgBytes({{40, 1}, {20, 1}}));
    const std::string without = CfgBytes({{40, 1}, {20, 1}});
    const std::string with = CfgBytes({{40, 1}, {30, 1}, {20, 1}});
    const std::wstring folder = a_;
    for (int k = 0; k < kills; ++k) {
        nox_test::SignalPipe started;
        const pid_t child = nox_test::RunInChild([&] {
            started.Send();
            for (;;) {
                QxAddFullSessCfg(folder, 30);
                QxRmvFullSessCfg(folder, 30);
            }
            return 0;
        });
        ASSERT_TRUE(started.Receive());
        ::usleep(static_cast<useconds_t>(1000 + (k * 7919) % 20000));
        ::kill(child, SIGKILL);
        EXPECT_EQ(128 + SIGKILL, nox_test::WaitChild(child));
        const std::string after = ReadCfg(a_);
        ASSERT_TRUE(after == without || after == with) << "kill " << k << ": " << after.size() << " bytes";
    }
    // The next writer clears what the killed ones left half done.
    ASSERT_EQ(0u, QxAddFullSessCfg(a_, 10));
    std::vector<plat::DirEntry> names;
    ASSERT_EQ(0u, plat::Fs().List(a_, &names));
    for (const auto& e : names) EXPECT_EQ(std::wstring::npos, e.name.find(L".tmp")) << plat::ToUtf8(e.name);
}

TEST(SessCfgFile, DecodingSortsAndDropsRepeatedNumbers) {
    std::vector<SessCfgEntry> entries;
    EXPECT_EQ(SessCfgForm::NoHeader, DecodeSessCfg(std::string(531, '\0'), &entries));
    std::string notCfg = CfgBytes({});
    notCfg[15] ^= 1;
    EXPECT_EQ(SessCfgForm::NotCfg, DecodeSessCfg(notCfg, &entries));
    ASSERT_EQ(SessCfgForm::Valid, DecodeSessCfg(CfgBytes({{3, 1}, {9, 0}, {3, 0}, {7, 1}}) + "ab", &entries));
    EXPECT_EQ((std::vector<SessCfgEntry>{{9, 0}, {7, 1}, {3, 1}}), entries);
    EXPECT_EQ(CfgBytes({{9, 0}, {7, 1}, {3, 1}}), sesskeeper::EncodeSessCfg(entries));
}
