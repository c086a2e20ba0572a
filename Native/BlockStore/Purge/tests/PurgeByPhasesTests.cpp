// The purge by phases and the device object's purge calls: the queue, the
// purge of VHD sessions into their children, the forced delete, the finished
// test, and the exclusion with backups and other purges across processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BlockStoreExports.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/DebugHooks.h"
#include "Helpers/StoreHelpers.h"
#include "IBlockStoreDev.h"
#include "KernelObjects.h"
#include "Purge/PurgeByPhases.h"
#include "Purge/tests/PurgeTestSupport.h"
#include "RecoveryCore.h"
#include "Session/BLISession.h"
#include "SessionMerge/MergeHelper.h"
#include "SessionMerge/MergeUtility.h"
#include "Store/VHDMetaFile.h"

namespace {

using namespace purge_test;
using List = std::vector<DWORD>;

struct Device {
    IBlockStoreDev* dev = nullptr;
    explicit Device(const std::wstring& root) { EXPECT_EQ(0u, CreateDevObject(root.c_str(), &dev)); }
    ~Device() {
        if (dev) dev->Release();
    }
    DWORD LastError() {
        IBlockStoreErrorDesc* desc = dev->GetErrorDesc();
        const DWORD code = desc ? desc->GetErrorCode() : 0xFFFFFFFFu;
        if (desc) desc->Release();
        return code;
    }
};

std::wstring LockNameOf(const Chain& c) {
    std::wstring lock;
    EXPECT_TRUE(GetDestinationLockName(c.Folder(1), lock));
    return lock;
}

Chain VhdChain(uint32_t seed, int sessions = 4) {
    SetCrashedSession(0);
    return MakeChain({kDiskFormatVhd, false, 4 * 1024 * 1024, sessions, seed, 0});
}

TEST(PurgeQueue, QueueingTwiceIsHarmlessAndMissingSessionsAreTold) {
    Chain c = VhdChain(21, 2);
    EXPECT_EQ(0u, BLIPurgeOneSession(c.root, 1));
    EXPECT_EQ(0u, BLIPurgeOneSession(c.root + L"\\", 1));
    EXPECT_TRUE(plat::PathExists(c.root + L"\\ToPurge\\S0000000001.idx_step1"));
    EXPECT_EQ(ERROR_PURGE_SESSION_NOT_EXIST, BLIPurgeOneSession(c.root, 9));
}

TEST(PurgeByPhases, DevicePurgesTheOldestSessionsIntoTheirChildren) {
    Chain c = VhdChain(22);
    Device d(c.root);
    RecordingCallback callback;
    ASSERT_TRUE(d.dev->PurgeSession(1, &callback, nullptr)) << d.LastError();
    EXPECT_EQ(0u, d.LastError());
    ExpectPurgedState(c, {2, 3, 4});
    ASSERT_TRUE(d.dev->PurgeSession(2, &callback, nullptr)) << d.LastError();
    ExpectPurgedState(c, {3, 4});
    // Nothing is being merged: nothing to continue, the last error stays.
    EXPECT_TRUE(d.dev->ContinueFailedPurge(&callback));
}

// A queued purge of VHD images that a native-format session stores under the
// native names (it neither compressed nor encrypted) is continued as the VHD
// purge it is; the native images of a compressed session are left to the
// merge.
TEST(PurgeByPhases, AFailedPurgeIsContinuedByWhatTheDisksHold) {
    for (bool uncompressed : {true, false}) {
        SCOPED_TRACE(uncompressed ? "uncompressed native" : "native");
        SetCrashedSession(0);
        Chain c = MakeChain({kDiskFormatNative, false, 1024 * 1024, 3, 24, 0, uncompressed});
        ASSERT_EQ(0u, BLIPurgeOneSession(c.root, 1));
        EXPECT_EQ(uncompressed, CUtitily::IsVHDMerging(c.root));
        Device d(c.root);
        RecordingCallback callback;
        EXPECT_TRUE(d.dev->ContinueFailedPurge(&callback)) << d.LastError();
        if (uncompressed) {
            ExpectPurgedState(c, {2, 3});
        } else {
            EXPECT_TRUE(plat::PathExists(c.root + L"\\ToPurge\\S0000000001.idx_step1"));
        }
    }
}

TEST(PurgeByPhases, DeleteSessionRemovesTheNewestSessionForced) {
    Chain c = VhdChain(23, 3);
    Device d(c.root);
    ASSERT_TRUE(d.dev->DeleteSession(3)) << d.LastError();
    ExpectPurgedState(c, {1, 2});
    CVHDMetaFile meta;
    ASSERT_TRUE(meta.Open(c.root, 2, 1));
    EXPECT_EQ(0u, meta.Record().childSession);
}

TEST(PurgeByPhases, FinishedTestReadsTheInformationFile) {
    Chain c = VhdChain(24, 1);
    SetUnfinishedRetryWaitForTesting(1);
    Device d(c.root);
    EXPECT_EQ(1u, d.dev->CheckSessionFailure_Use_BackupInfoXmlFile(1));
    BackupInfoRecord record;
    record.BackupStatus.Status = L"fINISHED";
    ASSERT_EQ(0u, WriteBackupInfoXml(&record, (c.Folder(1) + L"\\BackupInfo.XML").c_str()));
    EXPECT_EQ(0u, d.dev->CheckSessionFailure_Use_BackupInfoXmlFile(1));
    record.BackupStatus.Status = L"Crashed";
    ASSERT_EQ(0u, WriteBackupInfoXml(&record, (c.Folder(1) + L"\\BackupInfo.XML").c_str()));
    EXPECT_EQ(1u, d.dev->CheckSessionFailure_Use_BackupInfoXmlFile(1));
    SetUnfinishedRetryWaitForTesting(0);
}

// A backup or restore holding the destination's mutex keeps the purge away;
// the session stays queued and the next run purges it.
TEST(PurgeByPhases, NoPurgeWhileABackupOrAnotherPurgeRuns) {
    Chain c = VhdChain(25, 3);
    const std::wstring lock = LockNameOf(c);
    Device d(c.root);
    for (const wchar_t* suffix : {kBackupRestoreMutexSuffix, kPurgeMutexSuffix}) {
        nox_test::SignalPipe held, done;
        const pid_t holder = nox_test::RunInChild([&]() {
            std::unique_ptr<plat::NamedMutex> m;
            if (plat::NamedMutex::Create(lock + suffix, true, &m)) return 2;
            held.Send();
            done.Receive();
            return 0;
        });
        held.CloseWriteEnd();
        ASSERT_TRUE(held.Receive());
        EXPECT_FALSE(d.dev->PurgeSession(1, nullptr, nullptr));
        EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), d.LastError());
        EXPECT_TRUE(plat::PathExists(c.root + L"\\ToPurge\\S0000000001.idx_step1"));
        done.Send();
        EXPECT_EQ(0, nox_test::WaitChild(holder));
    }
    EXPECT_EQ(0u, BLIPurgeSessions(c.root, 0, nullptr, nullptr));
    ExpectPurgedState(c, {2, 3});
}

// A session whose backup was cut off before its first disk (no session map,
// no link file) is purged without error; its neighbours stay as they were.
TEST(PurgeByPhases, InterruptedBackupIsPurgedWithoutTouchingItsNeighbours) {
    Chain c = VhdChain(29, 3);
    ASSERT_TRUE(BLIHelper::SetSessionFolder(c.root, 4, L"VStore\\S0000000004"));
    ASSERT_EQ(0u, plat::CreateDirectoryTree(c.Folder(4)));
    ASSERT_EQ(0u, plat::WriteFileAtomic(c.Folder(4) + L"\\block0000000001.ctf", std::string(512, 'h')));
    Device d(c.root);
    ASSERT_TRUE(d.dev->PurgeSession(4, nullptr, nullptr)) << d.LastError();
    ExpectPurgedState(c, {1, 2, 3});
}

TEST(PurgeByPhases, KeepsOffTheJournalOfAPurgeTransaction) {
    Chain c = VhdChain(26, 3);
    ASSERT_EQ(0u, BLIPurgeOneSession(c.root, 1));
    ASSERT_EQ(0u, plat::WriteFileAtomic(c.root + L"\\ToPurge\\CheckPointMark", "<NoxMergeMark/>"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), BLIPurgeSessions(c.root, 0, nullptr, nullptr));
    // Nor is another session queued beside the journal.
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), BLIPurgeOneSession(c.root, 2));
    EXPECT_TRUE(InIndex(c, 2));
    EXPECT_TRUE(plat::PathExists(c.Folder(1)));
}

TEST(PurgeByPhases, MergeKeepsOffAnUnfinishedPurgeTransaction) {
    Chain c = VhdChain(28, 3);
    ASSERT_EQ(0u, plat::CreateDirectoryTree(c.root + L"\\ToPurge"));
    ASSERT_EQ(0u, plat::WriteFileAtomic(c.root + L"\\ToPurge\\CheckPointMark.bak", "<NoxMergeMark/>"));
    Device d(c.root);
    EXPECT_FALSE(d.dev->Merge(1, 1, 2, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), d.LastError());
    EXPECT_EQ((List{1, 2, 3}), IndexedSessions(c));
}

// ---- A backup that starts while a purge runs ---------------------------------------------------

int g_hookPipe = -1;
std::wstring g_stopEvent;

// ---- The merge driver and the purge by phases: the same step-1 name ----------------------

Chain SmallVhdChain(uint32_t seed) {
    SetCrashedSession(0);
    return MakeChain({kDiskFormatVhd, false, 512 * 1024, 4, seed, 0});
}

void ExpectIndexedSessionsRead(const Chain& c) {
    for (DWORD s : IndexedSessions(c))
        for (const auto& [disk, model] : c.models.at(s)) EXPECT_TRUE(ReadSession(c, s, disk) == model) << s;
}

// A merge cut off after hiding its sessions: their step-1 files are not a
// queue. The purge by phases keeps off them, a new merge waits, the merge's
// own resume finishes it, and then the purge has nothing to do.
TEST(PurgeRoads, ACutMergeIsNotTakenForTheQueue) {
    Chain c = SmallVhdChain(40);
    RecordingCallback cb;
    cb.isStopped = [&] { return plat::PathExists(c.root + L"\\ToPurge\\S0000000002.idx_step1") ? TRUE : FALSE; };
    EXPECT_EQ(3u, MergeSessions(c.root, 1, 3, &cb, nullptr, kMergeTypeNewerIntoOlder));
    EXPECT_EQ((std::vector<std::string>{"MergeSessionsMark", "S0000000001.idx_step1", "S0000000002.idx_step1"}),
              IndexFiles(c, "ToPurge"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), BLIPurgeSessions(c.root, 0, nullptr, nullptr));
    Device d(c.root);
    EXPECT_FALSE(d.dev->PurgeSession(3, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), d.LastError());
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), MergeSessions(c.root, 3, 4, nullptr, nullptr, kMergeTypeNewerIntoOlder));
    EXPECT_EQ((std::vector<std::string>{"MergeSessionsMark", "S0000000001.idx_step1", "S0000000002.idx_step1"}),
              IndexFiles(c, "ToPurge"));
    for (DWORD s : {1u, 2u}) EXPECT_TRUE(plat::PathExists(c.Folder(s))) << s;
    EXPECT_EQ((List{3, 4}), IndexedSessions(c));
    ExpectIndexedSessionsRead(c);
    ASSERT_EQ(0u, MergeSessions(c.root, 0, 0, nullptr, nullptr, kMergeTypeNewerIntoOlder));
    EXPECT_TRUE(IndexFiles(c, "ToPurge").empty());
    EXPECT_EQ(0u, BLIPurgeSessions(c.root, 0, nullptr, nullptr));
    ExpectPurgedState(c, {3, 4});
}

// The purge by phases' queue is not a cut merge: a merge asked to continue
// finds no journal of its own and leaves the queue alone, a new merge waits
// for the queue, and once the queue is purged the merge runs.
TEST(PurgeRoads, TheQueueIsNotTakenForACutMerge) {
    Chain c = SmallVhdChain(41);
    ASSERT_EQ(0u, BLIPurgeOneSession(c.root, 1));
    RecordingCallback cb;
    EXPECT_EQ(0u, MergeSessions(c.root, 0, 0, &cb, nullptr, kMergeTypeNewerIntoOlder));
    EXPECT_TRUE(cb.started.empty());
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), MergeSessions(c.root, 2, 3, nullptr, nullptr, kMergeTypeNewerIntoOlder));
    Device d(c.root);
    EXPECT_FALSE(d.dev->Merge(kMergeTypeNewerIntoOlder, 2, 3, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), d.LastError());
    EXPECT_EQ((std::vector<std::string>{"S0000000001.idx_step1"}), IndexFiles(c, "ToPurge"));
    EXPECT_TRUE(plat::PathExists(c.Folder(1)));
    EXPECT_EQ((List{2, 3, 4}), IndexedSessions(c));
    ExpectIndexedSessionsRead(c);
    // A journal left by a merge cut before its first move hides nothing: the
    // queue is purged; a new merge waits until that merge is continued.
    ASSERT_EQ(0u, plat::WriteFileAtomic(MergeDriverJournalPath(c.root), "S0000000009\n"));
    ASSERT_EQ(0u, BLIPurgeSessions(c.root, 0, nullptr, nullptr));
    EXPECT_EQ((std::vector<std::string>{"MergeSessionsMark"}), IndexFiles(c, "ToPurge"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), MergeSessions(c.root, 2, 3, nullptr, nullptr, kMergeTypeNewerIntoOlder));
    ASSERT_EQ(0u, MergeSessions(c.root, 0, 0, nullptr, nullptr, kMergeTypeNewerIntoOlder));
    ExpectPurgedState(c, {2, 3, 4});
    ASSERT_EQ(0u, MergeSessions(c.root, 2, 3, nullptr, nullptr, kMergeTypeNewerIntoOlder));
    ExpectPurgedState(c, {3, 4});
}

// Called by the disk merge at each 5% step: at the first one, tells the
// parent that the merge runs and waits until a backup asks it to stop.
void HoldMergeUntilStopRequested(DWORD point) {
    if (point != 1 || g_hookPipe < 0) return;
    const char byte = 1;
    (void)!write(g_hookPipe, &byte, 1);
    g_hookPipe = -1;
    for (int i = 0; i < 600; ++i) {
        std::unique_ptr<plat::NamedEvent> e;
        if (plat::NamedEvent::Open(g_stopEvent, &e) == 0 && e->Wait(0) == WAIT_OBJECT_0) return;
        usleep(50 * 1000);
    }
}

TEST(PurgeByPhases, StartingBackupStopsThePurgeWhichResumesLater) {
    Chain c = VhdChain(27, 4);
    const std::wstring lock = LockNameOf(c);
    CBLISession::SetPurgeStopWaitForTesting(60000);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const pid_t purger = nox_test::RunInChild([&]() {
        close(fds[0]);
        g_hookPipe = fds[1];
        g_stopEvent = PurgeStopEventName(lock);
        SetDebugHook(&HoldMergeUntilStopRequested);
        Device d(c.root);
        const BOOL ok = d.dev->PurgeSession(1, nullptr, nullptr);
        return ok ? 0 : static_cast<int>(d.LastError() & 0x7F);
    });
    close(fds[1]);
    char byte = 0;
    ASSERT_EQ(1, read(fds[0], &byte, 1));
    close(fds[0]);
    // The purge merges; a new backup of the destination starts now.
    std::map<DWORD, std::pair<DWORD, Writes>> disks;
    std::mt19937 rng(99);
    Writes w = RandomWrites(rng, c.spec.diskSize, 4);
    Bytes model = c.models.at(4).at(1);
    for (const auto& [at, data] : w) std::memcpy(model.data() + at, data.data(), data.size());
    disks[1] = {4, std::move(w)};
    ASSERT_EQ(0u, WriteSession(c, disks));
    c.models[5][1] = model;
    // The purge stopped for it and left session 1 queued with its undo point.
    EXPECT_EQ(3, nox_test::WaitChild(purger));
    EXPECT_TRUE(plat::PathExists(c.root + L"\\ToPurge\\S0000000001.idx_step1"));
    for (DWORD s = 2; s <= 5; ++s) EXPECT_TRUE(ReadSession(c, s, 1) == c.models.at(s).at(1)) << s;
    // The next run resumes the purge from the undo point.
    CBLISession::SetPurgeStopWaitForTesting(0);
    ASSERT_EQ(0u, BLIPurgeSessions(c.root, 0, nullptr, nullptr));
    ExpectPurgedState(c, {2, 3, 4, 5});
}

}  // namespace
