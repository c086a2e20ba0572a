// The job against the real storage library, bound at run time from the
// program folder as the job program binds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cwchar>
#include <thread>

#include "BackupInfoDbXml.h"
#include "BackupJob.h"
#include "CoreFuncsRecords.h"
#include "Errors.h"
#include "Files.h"
#include "ReclaimJob.h"
#include "RestoreJob.h"
#include "Retention.h"
#include "Text.h"
#include "testing/TestSupport.h"

using namespace jobengine;

namespace {

class JobEngineLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string what;
        const std::wstring lib = plat::FromUtf8(nox_test::ProgramFolder() + "/libBlockStore.so");
        ASSERT_EQ(store.Load(lib, &what), 0u) << what;
        root = nox_test::MakeTempFolder("e2e");
        o.source = plat::FromUtf8(root + "/disk.img");
        ASSERT_EQ(MakeSampleDisk(o.source, 3u << 20, 5), 0u);
    }
    // The first session of the source on a new destination.
    BackupReport FirstBackup(const std::string& dest, DWORD piece, DWORD format) {
        o.destination = plat::FromUtf8(root + "/" + dest);
        o.pieceSize = piece;
        o.diskFormat = format;
        EXPECT_EQ(plat::CreateDirectoryTree(o.destination), 0u);
        BackupReport report;
        std::string error;
        EXPECT_EQ(RunBackup(store, o, nullptr, &report, &error), 0u) << error;
        return report;
    }
    void Verify(DWORD session, bool withSource) {
        VerifyReport r;
        std::string error;
        EXPECT_EQ(VerifySession(store, o, session, nullptr, &r, &error), 0u) << error;
        EXPECT_EQ(r.comparedWithSource, withSource);
        EXPECT_EQ(r.badChunks, 0u);
        if (withSource) {
            EXPECT_EQ(r.sessionSha256, r.sourceSha256);
        }
    }

    CBlockStoreBinding store;
    JobOptions o;
    std::string root;
};

}  // namespace

TEST_F(JobEngineLibraryTest, FullAndIncrementalReadBackEqualInEveryPieceSizeAndFormat) {
    struct Case {
        const char* dest;
        DWORD piece;
        DWORD format;
    } cases[] = {{"nox-100", 100, 0}, {"nox-2m", 2u << 20, 0}, {"vhd-4097", 4097, 1}};
    std::string sample;
    ASSERT_EQ(plat::ReadWholeFile(o.source, &sample), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest);
        ASSERT_EQ(plat::WriteFileAtomic(o.source, sample), 0u);  // every case starts from the same disk
        const BackupReport full = FirstBackup(c.dest, c.piece, c.format);
        EXPECT_EQ(full.parentSession, 0u);
        ASSERT_EQ(MutateSampleDisk(o.source, 20, 9), 0u);
        BackupReport inc;
        std::string error;
        ASSERT_EQ(RunBackup(store, o, nullptr, &inc, &error), 0u) << error;
        EXPECT_EQ(inc.parentSession, full.session);
        EXPECT_GT(inc.dataBytes, 0u);
        EXPECT_LT(inc.dataBytes, full.dataBytes);
        Verify(full.session, false);
        Verify(inc.session, true);
    }
}

TEST_F(JobEngineLibraryTest, AnUnusableDestinationFailsTheBackupAndKeepsNoJobState) {
    o.destination = plat::FromUtf8(root + "/not-a-folder");
    ASSERT_EQ(plat::WriteFileAtomic(o.destination, std::string("file")), 0u);
    BackupReport r;
    std::string error;
    EXPECT_NE(RunBackup(store, o, nullptr, &r, &error), 0u);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(CompletedSessions(o.destination, o.source).empty());
}

TEST_F(JobEngineLibraryTest, ReclaimScansOnlyTheInterruptedImagesOfRealSessions) {
    const BackupReport full = FirstBackup("reclaim", 2u << 20, 0);
    const std::wstring work = plat::FromUtf8(root + "/work");
    std::vector<ReclaimReport> reports;
    std::string error;
    ASSERT_EQ(RunReclaim(store.CreateReclaimObject, o.destination, work, nullptr, &reports, &error), 0u) << error;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].scanned);  // the writer keeps the hole file of its own images

    // An interrupted scan of the image is finished over the image as the writer laid it out.
    const std::wstring image = plat::JoinPath(reports[0].sessionFolder, L"disk0000000001.Nox");
    ASSERT_EQ(plat::WriteFileAtomic(image + L".prg", std::string(8, '\0')), 0u);
    ASSERT_EQ(plat::WriteFileAtomic(image + L".holes", std::string(8192 + 8 * 129, '\0')), 0u);
    reports.clear();
    std::vector<double> seen;
    ASSERT_EQ(
        RunReclaim(
            store.CreateReclaimObject, o.destination, work, [&](double f) { seen.push_back(f); }, &reports, &error),
        0u)
        << error;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].scanned);
    EXPECT_TRUE(reports[0].complete);
    EXPECT_EQ(reports[0].holes, 0u);  // a fresh image has no gaps
    ASSERT_FALSE(seen.empty());
    EXPECT_DOUBLE_EQ(seen.back(), 1.0);
    std::string progress;
    ASSERT_EQ(plat::ReadWholeFile(image + L".prg", &progress), 0u);
    EXPECT_EQ(progress, std::string(8, '\xff'));
    Verify(full.session, true);  // the scan reads the image only
}

namespace {

// The job with the session lock manager bound from the program folder, as the
// program binds it.
class JobEngineLockTest : public JobEngineLibraryTest {
protected:
    void SetUp() override {
        JobEngineLibraryTest::SetUp();
        std::string what;
        ASSERT_EQ(keeper.Load(plat::FromUtf8(nox_test::ProgramFolder() + "/libSessionKeeper.so"), &what), 0u) << what;
        o.keeper = &keeper;
    }
    CKeeperBinding keeper;
};

}  // namespace

TEST_F(JobEngineLockTest, ABackupWhoseParentIsBeingMergedIsRefusedAndSaysWho) {
    // A merge of another process will hold the full session (the first one
    // of the destination). It is forked before this process runs any job, so
    // that it inherits no thread's half-taken lock.
    const std::wstring dest = plat::FromUtf8(root + "/locked");
    nox_test::SignalPipe go, locked, finish;
    const pid_t merge = nox_test::RunInChild([&] {
        go.CloseWriteEnd();
        finish.CloseWriteEnd();
        if (!go.Receive()) return 3;
        IQxSessLck* lock = nullptr;
        if (keeper.CreateIQxSessLck(kSessLockMerge, &lock) || !lock) return 1;
        SessionLockRequest r;
        r.Destination = dest;
        r.Description = L"merge of old sessions";
        r.SessionNumbers = {1};
        if (lock->LckSess(&r, nullptr)) return 2;
        locked.Send();
        finish.Receive();
        lock->UnLckSess();
        lock->Release();
        return 0;
    });
    locked.CloseWriteEnd();  // a merge that dies unlocked ends the wait below
    const BackupReport full = FirstBackup("locked", 2u << 20, 0);
    ASSERT_EQ(full.session, 1u);
    ASSERT_EQ(MutateSampleDisk(o.source, 20, 3), 0u);
    const size_t sessionsBefore = CompletedSessions(o.destination, o.source).size();
    ASSERT_TRUE(go.Send());
    ASSERT_TRUE(locked.Receive());

    BackupReport inc;
    std::string error;
    EXPECT_EQ(RunBackup(store, o, nullptr, &inc, &error), static_cast<DWORD>(ERROR_LOCK_FAILED));
    EXPECT_NE(error.find("the backup refused"), std::string::npos) << error;
    EXPECT_NE(error.find("a merge job (\"merge of old sessions\", process " + std::to_string(merge)), std::string::npos)
        << error;
    EXPECT_EQ(CompletedSessions(o.destination, o.source).size(), sessionsBefore);  // nothing was written
    VerifyReport vr;
    EXPECT_EQ(VerifySession(store, o, full.session, nullptr, &vr, &error), static_cast<DWORD>(ERROR_LOCK_FAILED));
    EXPECT_NE(error.find("the read-back refused"), std::string::npos) << error;

    EXPECT_TRUE(finish.Send());
    EXPECT_EQ(nox_test::WaitChild(merge), 0);
    ASSERT_EQ(RunBackup(store, o, nullptr, &inc, &error), 0u) << error;
    EXPECT_EQ(inc.parentSession, full.session);
    EXPECT_TRUE(inc.warning.empty()) << inc.warning;
    Verify(inc.session, true);
}

// Two sources on one destination, A: 1 (full), 3, 5 and B: 2 (full), 4. B's
// full session is newer than A's, so the number of A's newest session alone
// covers 2 to 5: A's backup and read-back lock A's whole chain all the same,
// as a merge of another process tried on each of A's sessions finds.
TEST_F(JobEngineLockTest, AChainIsLockedWholeWhenAnotherSourcesFullSessionIsNewer) {
    const std::wstring dest = plat::FromUtf8(root + "/interleaved");
    const DWORD ownSessions[] = {1, 3, 5};
    // Forked before this process runs any job (see above). Each round it
    // tries a merge lock on each of A's sessions and reports the refused ones
    // as bits of its exit code, round after round.
    nox_test::SignalPipe go, done;
    const pid_t prober = nox_test::RunInChild([&] {
        go.CloseWriteEnd();
        int refused = 0;
        for (int round = 0; round < 2; ++round) {
            if (!go.Receive()) return 255;
            for (int k = 0; k < 3; ++k) {
                IQxSessLck* lock = nullptr;
                if (keeper.CreateIQxSessLck(kSessLockMerge, &lock) || !lock) return 254;
                SessionLockRequest r;
                r.Destination = dest;
                r.Description = L"merge of one session";
                r.SessionNumbers = {ownSessions[k]};
                std::vector<SessionLockHolder> holders;
                const DWORD rc = lock->LckSess(&r, &holders);
                if (rc == ERROR_LOCK_FAILED) refused |= 1 << (3 * round + k);
                if (rc == 0) lock->UnLckSess();
                lock->Release();
            }
            done.Send();
        }
        return refused;
    });
    done.CloseWriteEnd();
    o.destination = dest;
    ASSERT_EQ(plat::CreateDirectoryTree(o.destination), 0u);
    JobOptions a = o, b = o;
    b.source = plat::FromUtf8(root + "/disk2.img");
    ASSERT_EQ(MakeSampleDisk(b.source, 2u << 20, 7), 0u);
    for (int k = 0; k < 5; ++k) {
        JobOptions& job = k % 2 ? b : a;
        if (k >= 2) {
            ASSERT_EQ(MutateSampleDisk(job.source, 10, 40 + k), 0u);
        }
        BackupReport r;
        std::string error;
        ASSERT_EQ(RunBackup(store, job, nullptr, &r, &error), 0u) << error;
        ASSERT_EQ(r.session, static_cast<DWORD>(k + 1));
    }
    {
        CJobLock backup;
        std::string error;
        ASSERT_EQ(LockSessionChain(a, kSessLockBackup, 5, 6, &backup, &error), 0u) << error;
        ASSERT_TRUE(go.Send());
        ASSERT_TRUE(done.Receive());
    }
    {
        CJobLock readBack;
        std::string error;
        ASSERT_EQ(LockSessionChain(a, kSessLockRestore, 5, 5, &readBack, &error), 0u) << error;
        ASSERT_TRUE(go.Send());
        ASSERT_TRUE(done.Receive());
    }
    EXPECT_EQ(nox_test::WaitChild(prober), 0x3F) << "bit 3 * round + k: A's session k refused in round round";
    // Without the locks a merge of A's full session is taken again.
    IQxSessLck* merge = nullptr;
    ASSERT_EQ(keeper.CreateIQxSessLck(kSessLockMerge, &merge), 0u);
    SessionLockRequest r;
    r.Destination = dest;
    r.Description = L"merge of one session";
    r.SessionNumbers = {1};
    std::vector<SessionLockHolder> holders;
    EXPECT_EQ(merge->LckSess(&r, &holders), 0u);
    merge->UnLckSess();
    merge->Release();
}

TEST_F(JobEngineLockTest, TwoBackupsToOneDestinationAtOnceBothEndWell) {
    o.destination = plat::FromUtf8(root + "/shared");
    ASSERT_EQ(plat::CreateDirectoryTree(o.destination), 0u);
    JobOptions other = o;
    other.source = plat::FromUtf8(root + "/disk2.img");
    ASSERT_EQ(MakeSampleDisk(other.source, 2u << 20, 7), 0u);
    const JobOptions jobs[2] = {o, other};
    // Full backups at once, then incremental ones at once: each in its own process.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        pid_t pids[2];
        for (int j = 0; j < 2; ++j) {
            pids[j] = nox_test::RunInChild([&, j] {
                BackupReport r;
                std::string error;
                const DWORD rc = RunBackup(store, jobs[j], nullptr, &r, &error);
                if (rc) std::fprintf(stderr, "backup %d: %s\n", j, error.c_str());
                return rc || !r.warning.empty() ? 1 : 0;
            });
        }
        for (pid_t p : pids) EXPECT_EQ(nox_test::WaitChild(p), 0);
        if (round == 0) {
            for (const JobOptions& j : jobs) ASSERT_EQ(MutateSampleDisk(j.source, 10, 11), 0u);
        }
    }
    for (const JobOptions& j : jobs) {
        const std::vector<DWORD> done = CompletedSessions(j.destination, j.source);
        ASSERT_EQ(done.size(), 2u);
        for (DWORD s : done) {
            VerifyReport r;
            std::string error;
            EXPECT_EQ(VerifySession(store, j, s, nullptr, &r, &error), 0u) << error;
            EXPECT_EQ(r.badChunks, 0u);
            EXPECT_EQ(r.parentSession, s == done.front() ? 0u : done.front());
        }
    }
}

// The sessions the destination's backup information database lists (what
// the recovery points are read from), ascending.
std::vector<DWORD> ListedSessions(const std::wstring& destination) {
    BackupInfoDb db;
    EXPECT_EQ(0u, QxGetAllBackupInfoDB(destination, db));
    std::vector<DWORD> listed;
    for (const auto& y : db.Years)
        for (const auto& m : y.Months)
            for (const auto& d : m.Days)
                for (const auto& item : d.Items) {
                    const size_t at = item.RelativeSessionPath.rfind(L"\\S");
                    listed.push_back(
                        static_cast<DWORD>(std::wcstoul(item.RelativeSessionPath.c_str() + at + 2, nullptr, 10)));
                }
    std::sort(listed.begin(), listed.end());
    return listed;
}

// The database files its items by the second a session was taken: sessions
// of one second are one recovery point there, so each backup waits for the next.
void NextSecond() {
    const time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Backups with a retention of two: the oldest sessions are merged into the
// oldest kept one after every backup; exactly two sessions stay, each reading
// back what its source was, and the recovery points listed are those two.
TEST_F(JobEngineLockTest, RetentionKeepsTheNewestSessionsAndTheyReadBack) {
    const BackupReport first = FirstBackup("keep", 2u << 20, 0);
    const auto folder = [this](DWORD s) { return o.destination + plat::Format(L"\\VStore\\S%010u", s); };
    // The backup job records each session as the engine's job does.
    ASSERT_EQ(0u, QxUpdateBackupInfoDbForBackup(o.destination, folder(first.session)));
    std::string error;
    for (uint32_t round = 1; round <= 4; ++round) {
        ASSERT_EQ(MutateSampleDisk(o.source, 5, 100 + round), 0u);
        NextSecond();
        BackupReport r;
        ASSERT_EQ(RunBackup(store, o, nullptr, &r, &error), 0u) << error;
        ASSERT_EQ(0u, QxUpdateBackupInfoDbForBackup(o.destination, folder(r.session)));
        RetentionReport kept;
        ASSERT_EQ(ApplyRetention(store, o, 2, &error, &kept), 0u) << error;
        const std::vector<DWORD> sessions = CompletedSessions(o.destination, o.source);
        ASSERT_EQ(2u, sessions.size());
        EXPECT_EQ(sessions, ListedSessions(o.destination));
        EXPECT_EQ(r.session, sessions.back());
        if (round >= 2) {
            EXPECT_EQ(sessions.front(), kept.survivor);
        }
        for (DWORD s : sessions) Verify(s, s == sessions.back());
        // The kept older session is the full one of the chain now.
        DWORD full = 0;
        ASSERT_EQ(ChainFullSession(o.destination, o.source, sessions.back(), &full), 0u);
        EXPECT_EQ(sessions.front(), full);
    }
    // Nothing is left of the purges.
    std::vector<plat::DirEntry> entries;
    (void)plat::Fs().List(o.destination + L"\\ToPurge", &entries);  // a missing folder lists nothing
    EXPECT_TRUE(entries.empty());
}

// Sessions stored as they are, compressed with the fast codec and with zlib,
// and as VHD, each full and incremental, restored through the library: every
// read buffer of the disk (more of them than take turns) lands equal.
TEST_F(JobEngineLibraryTest, RestoreOfEveryCompressionAndFormatEqualsTheSourceAsItWas) {
    struct Case {
        const char* dest;
        DWORD compression;
        DWORD format;
    } cases[] = {{"restore-off", 0, 0}, {"restore-fast", 1, 0}, {"restore-zlib", 2, 0}, {"restore-vhd", 0, 1}};
    ASSERT_EQ(MakeSampleDisk(o.source, (9u << 20) + 65536, 12), 0u);
    std::string sample;
    ASSERT_EQ(plat::ReadWholeFile(o.source, &sample), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest);
        ASSERT_EQ(plat::WriteFileAtomic(o.source, sample), 0u);
        o.compressionLevel = c.compression;
        const BackupReport full = FirstBackup(c.dest, 2u << 20, c.format);
        ASSERT_EQ(MutateSampleDisk(o.source, 20, 4), 0u);
        BackupReport inc;
        std::string error;
        ASSERT_EQ(RunBackup(store, o, nullptr, &inc, &error), 0u) << error;
        ASSERT_EQ(inc.parentSession, full.session);
        std::string changed;
        ASSERT_EQ(plat::ReadWholeFile(o.source, &changed), 0u);
        const std::wstring target = plat::FromUtf8(root + "/" + c.dest + ".img");
        for (const auto& [session, expected] : {std::pair{full.session, &sample}, std::pair{inc.session, &changed}}) {
            RestoreReport r;
            ASSERT_EQ(RestoreSession(store, o, session, kSessLockRestore, target, nullptr, &r, &error), 0u) << error;
            EXPECT_EQ(r.bytesWritten, sample.size());
            std::string restored;
            ASSERT_EQ(plat::ReadWholeFile(target, &restored), 0u);
            EXPECT_TRUE(restored == *expected) << "session " << session;
        }
    }
}
