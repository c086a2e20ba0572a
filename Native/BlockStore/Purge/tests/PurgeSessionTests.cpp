// The purge transaction: its plan, a merge and a direct delete run to the
// end, and the cases where it must stop or leave sessions alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include "FaultFs.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/DebugHooks.h"
#include "Helpers/SessionLayout.h"
#include "Purge/PurgeByPhases.h"
#include "Purge/PurgeSteps.h"
#include "Purge/SessionList.h"
#include "Purge/tests/PurgeTestSupport.h"
#include "Store/VHDMetaFile.h"
#include "TestSupport.h"

namespace {

using namespace purge_test;

using List = std::vector<DWORD>;

// ---- The plan ------------------------------------------------------------------------------

struct BatchCase {
    List range;
    DWORD max;
    std::vector<List> entries;
};

TEST(PurgePlan, BatchesOfARange) {
    const BatchCase cases[] = {
        {{1, 2, 3, 4, 5, 6, 7}, 3, {{1, 2, 3}, {3, 4, 5}, {5, 6, 7}}},
        {{1, 2, 3, 4, 5, 6, 7}, 4, {{1, 2, 3, 4}, {4, 5, 6, 7}}},
        {{1, 2, 3, 4, 5, 6, 7}, 0, {{1, 2, 3, 4, 5, 6, 7}}},
        {{1, 2, 3, 4, 5, 6}, 5, {{1, 2, 3, 4, 5}, {5, 6}}},
        {{1, 2, 3, 4, 5}, 5, {{1, 2, 3, 4, 5}}},  // the leftover [5] alone is dropped
        {{4}, 0, {}},                             // one session: nothing to merge
        {{2, 9}, 2, {{2, 9}}},
    };
    for (const BatchCase& c : cases) {
        std::vector<PurgePlanEntry> plan;
        CPurgeSession::BatchRange(c.range, c.max, plan);
        std::vector<List> got;
        for (const auto& e : plan) {
            EXPECT_EQ(0u, e.Direct);
            got.push_back(e.Sessions);
        }
        EXPECT_EQ(c.entries, got) << "max " << c.max;
    }
}

struct HelperCase {
    std::wstring in, out;
};

TEST(PurgePlan, PathHelpersAndNames) {
    for (const HelperCase& c :
         {HelperCase{L"VStore\\S0000000007\\disk0000000001.Nox", L"ToPurge\\S0000000007\\disk0000000001.Nox"},
          HelperCase{L"disk0000000001.Nox", L""}})
        EXPECT_EQ(c.out, GetToPurgePath(c.in));
    for (const HelperCase& c :
         {HelperCase{L"D:\\dest\\VStore\\S0000000001\\disk0000000001.Nox", L"VStore\\S0000000001\\disk0000000001.Nox"},
          HelperCase{L"C:\\a\\b", L""}, HelperCase{L"\\a\\b\\c", L""}, HelperCase{L"\\a\\b\\c\\", L"b\\c\\"}})
        EXPECT_EQ(c.out, GetDestRelativePath(c.in)) << plat::ToUtf8(c.in);
    EXPECT_EQ(L"Normally Merge", GetMergeMethodName(2));
    EXPECT_EQ(L"Delete Directly", GetMergeMethodName(4));
    EXPECT_EQ(L"0", GetMergeMethodName(0));
    EXPECT_EQ(L"-1", GetMergeMethodName(-1));
    EXPECT_EQ(L"Unknown", std::wstring(CPurgeSessionStep::PhaseName(7)));
    MergeMarkData d;
    for (DWORD id : {4u, 2u, 1u, 3u}) d.Sessions.push_back({id, 0, 0, {}});
    EXPECT_FALSE(IsRecordedMerge(d, {1, 4}));
    EXPECT_TRUE(IsRecordedMerge(d, {1, 2, 3, 4}));
    EXPECT_EQ(1u, d.Sessions.front().Id);  // left sorted
    EXPECT_FALSE(IsRecordedMerge(d, {1, 2, 3, 5}));
}

// A destination of bare sessions (index files and folders, no disks, no
// signature) for plans that never run: it is a chain of its own.
DWORD SelfChain(const std::wstring& root, std::vector<std::wstring>& folders) {
    folders.assign(1, root);
    return 0;
}

struct BareChain {
    BareChain() { BLIHelper::SetGetAllBackupDestinationsForTesting(&SelfChain); }
    ~BareChain() { BLIHelper::SetGetAllBackupDestinationsForTesting(nullptr); }
};

std::wstring BareDestination(const List& sessions) {
    const std::wstring root = plat::FromUtf8(nox_test::MakeTempFolder("pplan")) + L"\\dest";
    EXPECT_EQ(0u, plat::CreateDirectoryTree(root));
    for (DWORD s : sessions) {
        EXPECT_TRUE(BLIHelper::SetSessionFolder(root, s, L"VStore\\" + SessionName(s)));
        EXPECT_EQ(0u, plat::CreateDirectoryTree(root + L"\\VStore\\" + SessionName(s)));
        EXPECT_EQ(0u, plat::WriteFileAtomic(root + L"\\VStore\\" + SessionName(s) + L"\\SessionMap.dsc", ""));
    }
    return root;
}

void WriteRecordedMerge(const std::wstring& root, const List& sessions, DWORD phase, DWORD diskPhase) {
    CMergeMark mark;
    ASSERT_EQ(0u, plat::CreateDirectoryTree(root + L"\\ToPurge"));
    (void)plat::Fs().Delete(root + L"\\ToPurge\\CheckPointMark");      // it may be missing
    (void)plat::Fs().Delete(root + L"\\ToPurge\\CheckPointMark.bak");  // it may be missing
    ASSERT_EQ(0u, mark.OpenMarkFile(root + L"\\ToPurge\\CheckPointMark", TRUE));
    ASSERT_EQ(0u, mark.SetVersion());
    MergeMarkData d;
    d.Phase = phase;
    for (DWORD s : sessions) d.Sessions.push_back({s, 0, s == sessions.back() ? 0u : 1u, {0, L"a", L"b"}});
    MergeVhdItem v;
    v.Id = 1;
    v.Phase = diskPhase;
    v.Type = 1;
    d.Vhds.push_back(v);
    ASSERT_EQ(0u, mark.SetMarkData(d));
}

std::vector<List> Plan(const std::wstring& root, DWORD method, DWORD start, DWORD end, DWORD max, DWORD* rc = nullptr) {
    CPurgeSession purge(L"", root, start, end, max, nullptr, nullptr);
    DestSessionTable table;
    std::vector<PurgePlanEntry> plan;
    const DWORD code = purge.BuildPurgeSessionPlan(method, table, plan);
    if (rc) *rc = code;
    std::vector<List> out;
    for (const auto& e : plan) {
        List l = e.Sessions;
        if (e.Direct) l.insert(l.begin(), 0xD);  // marks a direct entry
        out.push_back(l);
    }
    return out;
}

TEST(PurgePlan, PlansOfTheTransaction) {
    BareChain chain;
    SetCrashedSession(0);
    const std::wstring root = BareDestination({1, 2, 3, 4, 5, 6, 7, 8, 9, 12});
    EXPECT_EQ((std::vector<List>{{5, 6, 7, 8, 9, 12}}), Plan(root, 1, 12, 5, 0));  // start and end swapped
    EXPECT_EQ((std::vector<List>{{0xD, 3, 4, 5, 6, 7, 8}}), Plan(root, 4, 3, 8, 0));
    EXPECT_EQ((std::vector<List>{}), Plan(root, 1, 4, 4, 0));
    EXPECT_TRUE(Plan(root, 1, 10, 12, 0).empty());  // unknown start: from 10 to 12 only 12, nothing to merge
    DWORD rc = 0;
    Plan(root, 1, 1, 11, 0, &rc);
    EXPECT_EQ(0xFFFFFFFFu, rc);  // unknown end, no step-2 index
    // A recorded merge at phase 2 with a disk begun widens a shorter range.
    WriteRecordedMerge(root, {1, 2, 3, 4}, 2, 1);
    EXPECT_EQ((std::vector<List>{{1, 2, 3, 4}}), Plan(root, 1, 1, 3, 0));
    // At phase 4 it is planned first, from its own sessions.
    WriteRecordedMerge(root, {1, 2, 3, 4}, 4, 5);
    EXPECT_EQ((std::vector<List>{{1, 2, 3, 4}, {4, 5, 6, 7, 8, 9}}), Plan(root, 1, 1, 9, 0));
    // A recorded merge as long as the batch is also planned first.
    WriteRecordedMerge(root, {1, 2, 3}, 1, 0);
    EXPECT_EQ((std::vector<List>{{1, 2, 3}, {3, 4, 5}}), Plan(root, 1, 1, 5, 3));
}

// A batched merge of 1 to 4 cut off after its first batch [1, 2]: session 1
// is gone, and the same purge run again plans the batches that are left.
TEST(PurgePlan, BatchedMergeRunAgainAfterItsFirstBatchPlansTheRest) {
    BareChain chain;
    SetCrashedSession(0);
    const std::wstring root = BareDestination({2, 3, 4, 5});
    EXPECT_EQ((std::vector<List>{{2, 3}, {3, 4}}), Plan(root, 1, 1, 4, 2));
    EXPECT_EQ((std::vector<List>{{2, 3, 4}}), Plan(root, 1, 1, 4, 0));
    // The second batch recorded, before and after its data merge began.
    for (const auto& [phase, diskPhase] : {std::pair<DWORD, DWORD>{0, 0}, {2, 0}, {2, 1}, {3, 3}, {5, 5}}) {
        SCOPED_TRACE(::testing::Message() << "phase " << phase << " disk " << diskPhase);
        WriteRecordedMerge(root, {2, 3}, phase, diskPhase);
        EXPECT_EQ((std::vector<List>{{2, 3}, {3, 4}}), Plan(root, 1, 1, 4, 2));
    }
    // The recorded merge that has moved files is finished before a delete too.
    EXPECT_EQ((std::vector<List>{{2, 3}, {0xD, 4}}), Plan(root, 4, 1, 4, 0));
    // A direct delete whose start is unknown still removes the end alone.
    for (const wchar_t* name : {L"\\ToPurge\\CheckPointMark", L"\\ToPurge\\CheckPointMark.bak"})
        (void)plat::Fs().Delete(root + name);  // the copy may be missing
    EXPECT_EQ((std::vector<List>{{0xD, 4}}), Plan(root, 4, 1, 4, 0));
}

TEST(PurgePlan, CrashedAndUnfinishedSessionsEndTheRange) {
    BareChain chain;
    const std::wstring root = BareDestination({1, 2, 3, 4, 5, 6});
    SetCrashedSession(4);
    EXPECT_EQ((std::vector<List>{{1, 2, 3}}), Plan(root, 1, 1, 6, 0));
    EXPECT_EQ((std::vector<List>{{5, 6}}), Plan(root, 1, 5, 6, 0));
    SetCrashedSession(0);
    // Session 3's backup never wrote its session map.
    ASSERT_EQ(0u, plat::Fs().Delete(root + L"\\VStore\\S0000000003\\SessionMap.dsc"));
    EXPECT_EQ((std::vector<List>{{1, 2}}), Plan(root, 1, 1, 6, 0));
    DWORD rc = 1;
    EXPECT_TRUE(Plan(root, 1, 3, 6, 0, &rc).empty());
    EXPECT_EQ((std::vector<List>{{0xD, 2, 3, 4}}), Plan(root, 4, 2, 4, 0));  // a delete may remove it
}

constexpr int kCutAtPhaseTwo = 42;

// Session 3 queued for the purge by phases and that purge cut off in its
// phase 2 with the step-2 index left: before the session's folder is renamed
// (a process killed there), or after the rename with the renamed folder's
// files refusing deletion.
void LeaveEndSessionAtStepTwo(const std::wstring& root, bool folderRenamed) {
    ASSERT_EQ(0u, BLIPurgeOneSession(root, 3));
    if (folderRenamed) {
        nox_test::FaultFs faults;
        nox_test::ScopedFs scoped(faults);
        faults.FailFrom(1, ERROR_ACCESS_DENIED, L"_to_del\\");
        EXPECT_NE(0u, BLIPurgeSessions(root, 0, nullptr, nullptr));
    } else {
        const pid_t purger = nox_test::RunInChild([&]() {
            SetDebugHook([](DWORD point) {
                if (point == 7) _exit(kCutAtPhaseTwo);
            });
            (void)BLIPurgeSessions(root, 0, nullptr, nullptr);
            return 1;
        });
        ASSERT_EQ(kCutAtPhaseTwo, nox_test::WaitChild(purger));
    }
    ASSERT_TRUE(plat::PathExists(root + L"\\ToPurge\\S0000000003.idx_step2"));
    ASSERT_NE(folderRenamed, plat::PathExists(root + L"\\VStore\\S0000000003"));
    ASSERT_EQ(folderRenamed, plat::PathExists(root + L"\\VStore\\S0000000003_to_del"));
}

TEST(PurgePlan, EndSessionLeftAsStepTwoIndexIsCleanedUp) {
    for (bool folderRenamed : {false, true}) {
        SCOPED_TRACE(folderRenamed ? "folder renamed" : "folder in place");
        BareChain chain;
        SetCrashedSession(0);
        const std::wstring root = BareDestination({1, 2, 3});
        LeaveEndSessionAtStepTwo(root, folderRenamed);
        EXPECT_EQ(0u, SafePurgeSession(1, root.c_str(), 1, 3, 0, nullptr, nullptr));
        EXPECT_FALSE(plat::PathExists(root + L"\\ToPurge\\S0000000003.idx_step2"));
        EXPECT_FALSE(plat::PathExists(root + L"\\VStore\\S0000000003"));
        EXPECT_FALSE(plat::PathExists(root + L"\\VStore\\S0000000003_to_del"));
        EXPECT_TRUE(plat::PathExists(root + L"\\VStore\\S0000000002"));
    }
    EXPECT_EQ(ERROR_INVALID_PARAMETER, SafePurgeSession(1, L"", 1, 3, 0, nullptr, nullptr));
}

// ---- Purges that run -------------------------------------------------------------------------

TEST(PurgeRun, MergeKeepsTheNewestSessionOfTheRange) {
    SetCrashedSession(0);
    Chain c = MakeChain({kDiskFormatNative, false, 1024 * 1024, 5, 3, 3});
    SetSessionList({{1, 101}, {2, 102}, {3, 103}, {4, 104}, {5, 105}});
    RecordingCallback callback;
    ASSERT_EQ(0u, SafePurgeSession(1, c.root.c_str(), 1, 3, 0, &callback, nullptr));
    EXPECT_EQ((List{1, 2, 3}), callback.started);
    ExpectPurgedState(c, {3, 4, 5});
    // The first session's item names the kept one; the one between is gone.
    EXPECT_EQ((SessionItems{{3, 101}, {3, 103}, {4, 104}, {5, 105}}), GetSessionList());
}

TEST(PurgeRun, BatchedMergeAndEncryptedDisks) {
    SetCrashedSession(0);
    Chain c = MakeChain({kDiskFormatNative, true, 1024 * 1024, 6, 5, 0});
    ASSERT_EQ(0u, SafePurgeSession(2, c.root.c_str(), 1, 4, 2, nullptr, nullptr));
    ExpectPurgedState(c, {4, 5, 6});
}

// Each kind of disk file through the merge: native disks, VHD disks (merged
// by the image merge, which leaves the merged disk under the newest disk's
// name), the native images an encrypted session of the VHD format keeps
// under the VHD names and the VHD images an uncompressed, unencrypted
// session of the native format keeps under the native names; a second disk
// first appears inside the range.
TEST(PurgeRun, MergeOfEveryKindOfDisk) {
    struct Case {
        const char* name;
        DWORD format;
        bool encrypted;
        bool uncompressed;
    };
    for (const Case& k : {Case{"vhd", kDiskFormatVhd, false, false}, Case{"encrypted vhd", kDiskFormatVhd, true, false},
                          Case{"native", kDiskFormatNative, false, false},
                          Case{"uncompressed native", kDiskFormatNative, false, true}}) {
        SCOPED_TRACE(k.name);
        SetCrashedSession(0);
        Chain c = MakeChain({k.format, k.encrypted, 512 * 1024, 5, 13, 3, k.uncompressed});
        RecordingCallback callback;
        ASSERT_EQ(0u, SafePurgeSession(1, c.root.c_str(), 1, 4, 0, &callback, nullptr));
        EXPECT_EQ((List{1, 2, 3, 4}), callback.started);
        ExpectPurgedState(c, {4, 5});
        for (const auto& [disk, model] : c.models.at(4)) {
            CVHDMetaFile link;
            ASSERT_TRUE(link.Open2(c.Folder(4) + L"\\" + DiskLinkFileName(disk)));
            EXPECT_EQ(0u, link.Record().parentSession) << "disk " << disk;
            link.Close();
        }
        std::error_code ignored;
        std::filesystem::remove_all(c.host, ignored);
    }
}

// Refuses the start of every batch after the first few.
class StopAfterBatches : public RecordingCallback {
public:
    explicit StopAfterBatches(int batches) : m_left(batches) {}
    DWORD OnMergeStart(const DWORD* sessions, DWORD count) override {
        RecordingCallback::OnMergeStart(sessions, count);
        return m_left-- > 0 ? 0 : ERROR_CANCELLED;
    }

private:
    int m_left;
};

// A batched merge stopped after its first batch has merged session 1 away:
// the same purge run again merges the batches that are left.
TEST(PurgeRun, BatchedMergeStoppedBetweenBatchesIsFinishedWhenRunAgain) {
    SetCrashedSession(0);
    Chain c = MakeChain({kDiskFormatNative, false, 512 * 1024, 5, 14, 0});
    StopAfterBatches stop(1);
    EXPECT_EQ(static_cast<DWORD>(ERROR_CANCELLED), SafePurgeSession(1, c.root.c_str(), 1, 4, 2, &stop, nullptr));
    EXPECT_EQ((List{2, 3}), stop.started);
    EXPECT_EQ((List{2, 3, 4, 5}), IndexedSessions(c));
    RecordingCallback callback;
    ASSERT_EQ(0u, SafePurgeSession(1, c.root.c_str(), 1, 4, 2, &callback, nullptr));
    EXPECT_EQ((List{3, 4}), callback.started);
    EXPECT_EQ(2u, callback.ended.size());
    ExpectPurgedState(c, {4, 5});
}

TEST(PurgeRun, DirectDeleteRemovesEverySessionOfTheRange) {
    SetCrashedSession(0);
    Chain c = MakeChain({kDiskFormatNative, false, 512 * 1024, 4, 7, 0});
    SetSessionList({{1, 101}, {2, 102}, {3, 103}, {4, 104}});
    ASSERT_EQ(0u, SafePurgeSession(4, c.root.c_str(), 3, 4, 0, nullptr, nullptr));
    ExpectPurgedState(c, {1, 2});
    EXPECT_EQ((SessionItems{{1, 101}, {2, 102}}), GetSessionList());
}

TEST(PurgeRun, CallbackRefusalStopsBeforeAnythingMoves) {
    SetCrashedSession(0);
    Chain c = MakeChain({kDiskFormatNative, false, 512 * 1024, 3, 8, 0});
    RecordingCallback callback;
    callback.startAnswer = 0xF0000012u;
    EXPECT_EQ(0xF0000012u, SafePurgeSession(1, c.root.c_str(), 1, 2, 0, &callback, nullptr));
    EXPECT_EQ((List{1, 2, 3}), IndexedSessions(c));
    EXPECT_TRUE(ToPurgeEntries(c).empty());
}

DWORD FailList(DWORD, DWORD) { return ERROR_ACCESS_DENIED; }

// The session list cannot be changed: the step fails, nothing is deleted,
// and a later purge finishes the transaction.
TEST(PurgeRun, FailedSessionListUpdateDeletesNothing) {
    SetCrashedSession(0);
    Chain c = MakeChain({kDiskFormatNative, false, 512 * 1024, 4, 9, 0});
    SetSessionListCallsForTesting(&FailList, &FailList);
    EXPECT_EQ(ERROR_ACCESS_DENIED, SafePurgeSession(1, c.root.c_str(), 1, 3, 0, nullptr, nullptr));
    SetSessionListCallsForTesting(nullptr, nullptr);
    // The removed folders wait in ToPurge, the journal says phase 4.
    EXPECT_TRUE(plat::PathExists(c.root + L"\\ToPurge\\S0000000001"));
    EXPECT_TRUE(plat::PathExists(c.root + L"\\ToPurge\\S0000000002"));
    CMergeMark mark;
    ASSERT_EQ(0u, mark.OpenMarkFile(c.root + L"\\ToPurge\\CheckPointMark", FALSE));
    DWORD phase = 0;
    ASSERT_EQ(0u, mark.GetMergeAttribute(&phase));
    EXPECT_EQ(4u, phase);
    ASSERT_EQ(0u, SafePurgeSession(1, c.root.c_str(), 1, 3, 0, nullptr, nullptr));
    ExpectPurgedState(c, {3, 4});
}

TEST(PurgeRun, UnreadableJournalStopsThePurgeForRepair) {
    SetCrashedSession(0);
    Chain c = MakeChain({kDiskFormatNative, false, 512 * 1024, 3, 10, 0});
    ASSERT_EQ(0u, plat::CreateDirectoryTree(c.root + L"\\ToPurge"));
    for (const char* text : {"<NoxMergeMark><Merge Phase=", "<NoxMergeMark><Version>15.0</Version></NoxMergeMark>"}) {
        ASSERT_EQ(0u, plat::WriteFileAtomic(c.root + L"\\ToPurge\\CheckPointMark", text));
        EXPECT_EQ(ERROR_FILE_CORRUPT, SafePurgeSession(1, c.root.c_str(), 1, 2, 0, nullptr, nullptr));
        std::string bytes;
        (void)plat::ReadWholeFile(c.root + L"\\ToPurge\\CheckPointMark", &bytes);  // a missing file reads as empty
        EXPECT_EQ(text, bytes);
        EXPECT_EQ((List{1, 2, 3}), IndexedSessions(c));
    }
}

TEST(PurgeRun, AnotherRoadsJournalKeepsThePurgeAway) {
    SetCrashedSession(0);
    Chain c = MakeChain({kDiskFormatNative, false, 512 * 1024, 4, 11, 0});
    // Session 3 taken out of the index by a merge that was cut off.
    ASSERT_EQ(0u, plat::CreateDirectoryTree(c.root + L"\\ToPurge"));
    ASSERT_EQ(0u, BLIHelper::SafeMoveFile(c.root + L"\\Index\\S0000000003.idx",
                                          c.root + L"\\ToPurge\\S0000000003.idx_step1", nullptr, 1, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), SafePurgeSession(1, c.root.c_str(), 1, 2, 0, nullptr, nullptr));
    EXPECT_EQ((List{1, 2, 4}), IndexedSessions(c));
    EXPECT_FALSE(plat::PathExists(c.root + L"\\ToPurge\\CheckPointMark"));
}

// A session whose backup was cut off (folder and index, no session map)
// after the sessions being purged: the purge runs and leaves it as it is.
TEST(PurgeRun, InterruptedBackupIsLeftAlone) {
    SetCrashedSession(0);
    Chain c = MakeChain({kDiskFormatNative, false, 512 * 1024, 4, 12, 0});
    const std::wstring folder = c.Folder(5);
    ASSERT_TRUE(BLIHelper::SetSessionFolder(c.root, 5, L"VStore\\S0000000005"));
    ASSERT_EQ(0u, plat::CreateDirectoryTree(folder));
    ASSERT_EQ(0u, plat::WriteFileAtomic(folder + L"\\disk0000000001.Nox", std::string(4096, 'x')));
    ASSERT_EQ(0u, SafePurgeSession(1, c.root.c_str(), 1, 5, 0, nullptr, nullptr));
    EXPECT_EQ((List{4, 5}), IndexedSessions(c));
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(folder + L"\\disk0000000001.Nox", &bytes));
    EXPECT_EQ(std::string(4096, 'x'), bytes);
    for (const auto& [disk, model] : c.models.at(4)) EXPECT_TRUE(ReadSession(c, 4, disk) == model);
}

// A purge of [1, 2] stopped at each of its step boundaries in turn (its
// journal then records the phase it stopped before), then a purge of another
// range, as a job's next retention asks it: the unfinished one is finished
// first, then the new range is merged; every session reads as before.
TEST(PurgeRun, AnUnfinishedPurgeIsFinishedFirstWhateverRangeIsAskedNext) {
    for (DWORD format : {kDiskFormatNative, kDiskFormatVhd}) {
        for (int stopBefore = 1; stopBefore <= 6; ++stopBefore) {
            // Short form: the phases before and around the data moves.
            if (!nox_test::LongTests() && (stopBefore == 6 || (format == kDiskFormatVhd && stopBefore != 3))) continue;
            SCOPED_TRACE(::testing::Message()
                         << (format ? "vhd" : "native") << ", stopped before phase " << stopBefore);
            SetCrashedSession(0);
            Chain c = MakeChain({format, false, 512 * 1024, 4, 40 + static_cast<uint32_t>(stopBefore), 0});
            RecordingCallback stop;
            stop.isStopped = [&] { return RecordedPhase(c) >= stopBefore ? TRUE : FALSE; };
            EXPECT_EQ(3u, SafePurgeSession(1, c.root.c_str(), 1, 2, 0, &stop, nullptr));
            EXPECT_EQ(stopBefore, RecordedPhase(c));
            ExpectRecoveryPointsRead(c, {2, 3, 4});
            RecordingCallback next;
            ASSERT_EQ(0u, SafePurgeSession(1, c.root.c_str(), 2, 3, 0, &next, nullptr));
            EXPECT_EQ((List{2, 3}), next.started);  // the last entry: the range asked for
            ExpectPurgedState(c, {3, 4});
            std::error_code ignored;
            std::filesystem::remove_all(c.host, ignored);
        }
    }
}

// Answers the free-space check from what the disk chains said they need.
class SpaceBudget : public RecordingCallback {
public:
    explicit SpaceBudget(ULONGLONG bytes) : m_budget(bytes) {}
    void OnSpaceNeeded(MergeSpaceRecord* space) override { needed += space->ullBytes; }
    DWORD CheckFreeSpace() override { return needed > m_budget ? static_cast<DWORD>(ERROR_DISK_FULL) : 0u; }
    ULONGLONG needed = 0;

private:
    ULONGLONG m_budget;
};

// Too little free space for the merge: it is refused before any data moves,
// the sessions stay in the index and the journal goes; with room it runs.
TEST(PurgeRun, AMergeWithTooLittleFreeSpaceIsRefusedBeforeAnythingMoves) {
    for (DWORD format : {kDiskFormatVhd, kDiskFormatNative}) {
        SCOPED_TRACE(format ? "vhd" : "native");
        SetCrashedSession(0);
        Chain c = MakeChain({format, false, 512 * 1024, 4, 50, 0});
        SpaceBudget tight(0);
        EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), SafePurgeSession(1, c.root.c_str(), 1, 3, 0, &tight, nullptr));
        EXPECT_GT(tight.needed, 0u);  // the chain said what the merge takes
        EXPECT_EQ((List{1, 2, 3, 4}), IndexedSessions(c));
        EXPECT_TRUE(ToPurgeEntries(c).empty()) << ToPurgeEntries(c).front();
        ExpectRecoveryPointsRead(c, {1, 2, 3, 4});
        SpaceBudget room(1ull << 40);
        ASSERT_EQ(0u, SafePurgeSession(1, c.root.c_str(), 1, 3, 0, &room, nullptr));
        EXPECT_EQ(tight.needed, room.needed);
        ExpectPurgedState(c, {3, 4});
        std::error_code ignored;
        std::filesystem::remove_all(c.host, ignored);
    }
}

}  // namespace
