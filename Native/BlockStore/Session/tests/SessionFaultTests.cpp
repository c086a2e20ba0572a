// Failures of the backup write path: incomplete streams, sticky errors, unsafe
// base folders, a full disk, a missing buffer pool, the destination password,
// concurrent backups and backups killed at random points.
#include <signal.h>
#include <unistd.h>

#include <set>

#include "FaultFs.h"
#include "KernelObjects.h"
#include "SessionTestSupport.h"
#include "Store/SessionNumbers.h"
#include "Helpers/StoreHelpers.h"

using namespace session_test;

namespace {

// ---- Faults mended -----------------------------------------------------------------------

TEST_F(SessionWrite, AStreamWithoutItsEndLeavesARecognisablyIncompleteSession) {
    const Scenario s = MakeScenario();
    // Cut between two records: each record is whole and carried out, so Write has nothing to
    // report and only the missing end marks the session as unfinished.
    const Outcome cut = Backup(MakeStream({{1, &s.full1, {}}}, 0, 1, /*end=*/false), kDiskFormatNative, 1 << 20);
    EXPECT_EQ(0u, cut.write);
    EXPECT_FALSE(cut.released) << "an unfinished stream is no finished session";
    EXPECT_FALSE(HasMap(cut.session));
    IQxSession* reader = nullptr;
    EXPECT_EQ(2u, OpenSession(root_.c_str(), cut.session, &reader, nullptr));
    // The number of an incomplete session stays taken. The cut session keeps its index file, so
    // the next one gets a higher number instead of writing into the same folder.
    EXPECT_EQ(cut.session + 1, GetNewSessionNumber(root_.c_str()));
}

// A caller whose stream was cut short (or never started) learns why the
// session will not close well once it has ended writing, and again from the
// thread's last error after Release.
TEST_F(SessionWrite, ACutStreamSaysWhyReleaseFails) {
    const Scenario s = MakeScenario(kMiB, 512 * 1024);
    const std::vector<BYTE> cut = MakeStream({{1, &s.full1, {}}}, 0, 1, /*end=*/false);
    const struct {
        size_t bytes;  // of the cut stream that are sent
        const char* name;
    } cases[] = {{0, "nothing sent"}, {cut.size(), "no end-of-stream command"}, {cut.size() - 100, "cut in a record"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IQxSession* session = nullptr;
        ASSERT_EQ(0u, NewSession(root_.c_str(), &session, nullptr, kDiskFormatNative));
        if (c.bytes) {
            EXPECT_EQ(0u, Feed(session, std::vector<BYTE>(cut.begin(), cut.begin() + c.bytes), 1 << 20));
        }
        IBlockStoreErrorDesc* before = session->GetErrorDesc();
        ASSERT_NE(nullptr, before);
        EXPECT_EQ(0u, before->GetErrorCode()) << "nothing has failed while data may still come";
        before->Release();
        // EndWrite succeeds although the stream is cut, because no record has failed. The missing
        // end shows only afterwards, as ERROR_HANDLE_EOF in a newly fetched description and in the
        // result of Release.
        EXPECT_TRUE(session->EndWrite());
        IBlockStoreErrorDesc* desc = session->GetErrorDesc();
        ASSERT_NE(nullptr, desc);
        EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), desc->GetErrorCode());
        desc->Release();
        // Cleared first, so that the code found below must have been set by Release.
        SetLastError(0);
        EXPECT_FALSE(session->Release());
        EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), GetLastError());
    }
}

TEST_F(SessionWrite, TheFirstErrorSticksThroughWriteEndWriteAndRelease) {
    std::vector<BYTE> stream;
    CBackupStreamBuilder b(&stream);
    b.InitBackup(u"VStore");
    b.Raw(10);  // unknown command
    b.EndOfStream();
    IQxSession* session = nullptr;
    ASSERT_EQ(0u, NewSession(root_.c_str(), &session, nullptr, 0));
    // Returns 0 although the stream holds a bad command: Write hands the bytes to the writer
    // thread, which parses them later. EndWrite is the first call here that is sure to know the
    // outcome.
    EXPECT_EQ(0u, session->Write(stream.data(), static_cast<DWORD>(stream.size())));
    EXPECT_FALSE(session->EndWrite());
    IBlockStoreErrorDesc* desc = session->GetErrorDesc();
    ASSERT_NE(nullptr, desc);
    EXPECT_EQ(kFailedRecord, desc->GetErrorCode());
    desc->Release();
    // Asked twice to show that reporting the error does not use it up.
    EXPECT_EQ(kFailedRecord, session->Write(stream.data(), 512));
    EXPECT_EQ(kFailedRecord, session->Write(stream.data(), 512));
    SetLastError(0);
    EXPECT_FALSE(session->Release());
    EXPECT_EQ(kFailedRecord, GetLastError());
    EXPECT_FALSE(HasMap(1));
}

TEST_F(SessionWrite, TheBaseFolderMustStayBelowTheDestination) {
    // Steps up out of the destination, paths absolute by either slash or by a drive, an empty
    // name, an empty part in the middle, and a name too long for the record's field.
    const std::u16string bad[] = {u"..\\outside", u"VStore\\..\\..\\outside", u"\\abs", u"/abs", u"C:\\abs", u"",
                                  u"a\\\\b",      std::u16string(300, u'A')};
    // Each refused stream still uses up a number, because NewSession reserves it before the stream
    // is read. The eight names therefore give sessions 1 to 8.
    DWORD expected = 1;
    for (const std::u16string& base : bad) {
        SCOPED_TRACE(plat::ToUtf8(plat::FromU16(base.substr(0, 40))));
        std::vector<BYTE> stream;
        CBackupStreamBuilder b(&stream);
        b.InitBackup(base);
        // The init command is the first record of the stream, so its arguments begin at kArgs from
        // the start of the buffer.
        if (base.size() >= bcmd::kBaseFolderUnits)  // fill the record: no terminator at all
            std::memcpy(stream.data() + bcmd::kArgs, base.data(), bcmd::kBaseFolderUnits * 2);
        b.EndOfStream();
        const Outcome o = Backup(stream, 0, 512);
        EXPECT_EQ(expected++, o.session);
        EXPECT_FALSE(o.released);
    }
    // Both relative names would end here: seen from host_/dest, one step up is host_.
    EXPECT_FALSE(std::filesystem::exists(host_ + "/outside"));
    EXPECT_FALSE(std::filesystem::exists("/abs"));
    // Nothing but the reserved index files and no session folder.
    EXPECT_FALSE(std::filesystem::exists(host_ + "/dest/VStore"));
}

TEST_F(SessionWrite, AFullDiskFailsWriteEndWriteAndReleaseWithoutHanging) {
    const Scenario s = MakeScenario();
    const std::vector<BYTE> stream = MakeStream({{1, &s.full1, {}}, {2, &s.full2, {}}}, 0, 0);
    for (const FormatCase& f : kFormats) {
        SCOPED_TRACE(f.name);
        // A fresh destination numbers from 1 again, which HasMap(1) below relies on in both
        // rounds.
        EmptyDestination();
        nox_test::FaultFs fs;
        nox_test::ScopedFs scoped(fs);
        IQxSession* session = nullptr;
        ASSERT_EQ(0u, NewSession(root_.c_str(), &session, nullptr, f.format));
        nox_test::FaultSpec spec;
        spec.first = 3;
        // The disk stays full, so trying a write again cannot make the error go away.
        spec.count = nox_test::FaultSpec::kForever;
        spec.error = ERROR_DISK_FULL;
        spec.ops = nox_test::kOpWrite | nox_test::kOpSetSize | nox_test::kOpAllocate;
        // Only files of disk 1 are hit. The index file and the session's folder can still be made,
        // so NewSession succeeds and the failure arises on the writer's side.
        spec.pathContains = L"disk0000000001";
        fs.InjectFault(spec);
        DWORD rc = 0;
        // Fed in 64 KiB pieces, and again, until the error surfaces.
        for (int round = 0; round < 4 && rc == 0; ++round) rc = Feed(session, stream, 64 * 1024);
        EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), rc);
        EXPECT_FALSE(session->EndWrite());
        EXPECT_EQ(rc, session->Write(stream.data(), 512));
        SetLastError(0);
        EXPECT_FALSE(session->Release());
        EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), GetLastError());
        EXPECT_FALSE(HasMap(1));
    }
}

TEST_F(SessionWrite, APowerCutAtAnyStepLeavesTheSessionCompleteOrWithoutAMap) {
    const std::vector<uint8_t> source = SourceDisk(256 * 1024 + 512, 3);
    const std::vector<BYTE> stream = MakeStream({{1, &source, {}}}, 0, 1);
    // The results of Feed and Release are ignored on purpose: after a power cut they may fail at
    // any step, and the test judges only what is left on disk.
    auto backup = [&] {
        IQxSession* session = nullptr;
        if (NewSession(root_.c_str(), &session, nullptr, kDiskFormatNative) != 0) return;
        Feed(session, stream, 1 << 20);
        session->Release();
    };
    // A first run without a cut counts the file operations; the later runs spread their cuts over
    // that count.
    uint64_t total = 0;
    {
        nox_test::FaultFs fs;
        nox_test::ScopedFs scoped(fs);
        backup();
        total = fs.OperationCount();
    }
    // The uncut run has to be complete, or its operation count would say nothing about the close.
    ASSERT_TRUE(HasMap(1));
    ASSERT_GT(total, 10u);
    // Normally about 25 cuts: with 200 operations the step is 8, giving 0, 8, 16 up to 200. Fewer
    // than 25 operations would divide to 0, which max raises to 1. Long tests cut after each
    // single operation.
    const uint64_t step = std::max<uint64_t>(1, total / (nox_test::LongTests() ? total : 25));
    int complete = 0;
    // A set, because the two loops below overlap: with 200 operations the second adds 192 to 200,
    // of which 192 and 200 are already there.
    std::set<uint64_t> cuts;
    for (uint64_t n = 0; n <= total; n += step) cuts.insert(n);
    for (uint64_t n = total > 8 ? total - 8 : 0; n <= total; ++n) cuts.insert(n);  // the close, step by step
    for (const uint64_t n : cuts) {
        SCOPED_TRACE(::testing::Message() << "power cut after operation " << n << " of " << total);
        EmptyDestination();
        nox_test::FaultFs fs;
        nox_test::ScopedFs scoped(fs);
        fs.CrashAfter(n);
        backup();
        // Has to come before HasMap: the checks are about the files as they are after the power is
        // back, not as the interrupted run saw them.
        ASSERT_EQ(0u, fs.Recover());
        if (!HasMap(1)) continue;  // recognisably incomplete
        // A session with its map is whole: its disk, blocks and links are there.
        ++complete;
        EXPECT_EQ(Sha256(source), Sha256(ReadDisk(DiskPath(1, 1, kDiskFormatNative), source.size())));
        EXPECT_EQ(BlockBytes(2, 5000), ReadHostFile(Host(SessionFolder(root_, 1) + L"\\" + MetaBlockFileName(2))));
        CVHDMetaFile link;
        ASSERT_TRUE(link.Open(root_, 1, 1));
        EXPECT_EQ(1u, link.Record().status);
    }
    // Without this the test would pass even if every run left through the continue above. The cut
    // after the last operation is always among the cases, so a complete session is expected at
    // least once.
    EXPECT_GT(complete, 0);
}

TEST_F(SessionWrite, NoSessionWithoutItsBufferPool) {
    // A static switch that would outlast this test; TearDown turns it off again.
    CQxSession::FailBufferPoolForTesting(true);
    // A pointer value that NewSession would not produce, to show that the caller's variable is
    // left untouched on failure.
    IQxSession* session = reinterpret_cast<IQxSession*>(0x1);
    EXPECT_EQ(2u, NewSession(root_.c_str(), &session, nullptr, 0));
    EXPECT_EQ(reinterpret_cast<IQxSession*>(0x1), session);
    // The number it reserved is given back.
    EXPECT_FALSE(plat::PathExists(root_ + L"\\Index\\S0000000001.idx"));
}

// The pairs fit half the megabytes, rounded down: 8 gives 4, and 1025 still gives 512. Where that
// half is below 1 or above 512, as for 1, -4 and 1026, the count is 32.
TEST(SessionQueue, QueueSizeGivesTheBufferCount) {
    const struct {
        INT megabytes;
        DWORD buffers;
    } cases[] = {{64, 32}, {1, 32}, {0, 32}, {-4, 32}, {8, 4}, {1024, 512}, {1025, 512}, {1026, 32}};
    for (const auto& c : cases) EXPECT_EQ(c.buffers, SessionQueueBuffers(c.megabytes)) << c.megabytes;
}

// Global because the preparation hook is a plain function pointer and can capture nothing. The
// writer thread fills it; the test reads it only after EndWrite.
std::wstring g_seenPassword;
DWORD RecordingPreparation(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t* password) {
    g_seenPassword = password ? password : L"";
    return 0;
}

TEST_F(SessionWrite, ThePasswordIsWipedOnceTheDestinationIsOpen) {
    // Replaces the NoPreparation that SetUp installed, and does so before the session exists,
    // since its writer thread makes the call. TearDown removes the hook.
    CQxSession::SetDestinationPreparationForTesting(&RecordingPreparation);
    IQxSession* session = nullptr;
    ASSERT_EQ(0u, NewSession2(root_.c_str(), L"dom", L"user", L"s3cret!", &session, nullptr, 0));
    auto* qx = static_cast<CQxSession*>(session);
    EXPECT_TRUE(session->EndWrite());  // the writer thread has run
    EXPECT_EQ(L"s3cret!", g_seenPassword);
    EXPECT_TRUE(qx->PasswordIsWiped());
    // The result is not checked: no stream was sent, so this session cannot close well.
    session->Release();
}

// ---- Across processes --------------------------------------------------------------------

TEST_F(SessionWrite, SixteenProcessesGetSixteenNumbers) {
    // The children wait for this file and it is written only after all of them have been started,
    // so they ask for their numbers at nearly the same moment.
    const std::string go = host_ + "/go";
    std::vector<pid_t> children;
    for (int i = 0; i < 16; ++i) {
        children.push_back(nox_test::RunInChild([&]() -> int {
            while (access(go.c_str(), F_OK) != 0) usleep(1000);
            IQxSession* session = nullptr;
            // The exit status carries the session number back to the parent; 200 lies outside the
            // expected 1 to 16 and so marks a failure.
            if (NewSession(root_.c_str(), &session, nullptr, 0) != 0) return 200;
            DWORD number = 0;
            session->GetSessionNumber(&number);
            session->Release();
            return static_cast<int>(number);
        }));
    }
    WriteHostFile(go, {1});
    // A number given out twice would collapse in the set and leave fewer than sixteen entries.
    std::set<int> numbers;
    for (pid_t pid : children) numbers.insert(nox_test::WaitChild(pid));
    std::set<int> expected;
    for (int i = 1; i <= 16; ++i) expected.insert(i);
    EXPECT_EQ(expected, numbers);
}

TEST_F(SessionWrite, AKilledBackupLeavesTheOthersIntactAndItselfIncomplete) {
    const Scenario s = MakeScenario();
    // Session 1 is complete and never written again. It is the parent of the incremental streams
    // below, and the last checks compare it with its sources.
    ASSERT_TRUE(Backup(MakeStream({{1, &s.full1, {}}, {2, &s.full2, {}}}, 0, 1), kDiskFormatNative, 1 << 20).released);
    const std::vector<BYTE> inc = MakeStream({{1, &s.inc1, s.changed1}, {2, &s.inc2, s.changed2}}, 1, 1);
    const std::vector<BYTE> full = MakeStream({{1, &s.full1, {}}, {2, &s.full2, {}}}, 0, 1);
    std::wstring lockName;
    ASSERT_TRUE(GetDestinationLockName(SessionFolder(root_, 1), lockName));
    const int runs = nox_test::LongTests() ? 100 : 20;
    // A fixed seed repeats the same delays on each run of the test, though the point a child has
    // reached by then still varies.
    std::mt19937 rng(20261217);
    int incomplete = 0;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(run);
        // The number the child will get if it lives long enough to reserve one; no other process
        // uses this destination.
        const DWORD next = GetNewSessionNumber(root_.c_str());
        const std::vector<BYTE>& stream = run % 2 ? inc : full;
        nox_test::SignalPipe started;
        const pid_t child = nox_test::RunInChild([&]() -> int {
            IQxSession* session = nullptr;
            if (NewSession(root_.c_str(), &session, nullptr, 0) != 0) return 1;
            // The parent's clock starts once the session has its number.
            if (!started.Send()) return 3;
            Feed(session, stream, 32 * 1024);
            return session->Release() ? 0 : 2;
        });
        // Without this the parent would hold the pipe open itself, and Receive could wait forever
        // for a child that died before sending.
        started.CloseWriteEnd();
        EXPECT_TRUE(started.Receive()) << "the child made no session";
        // Up to 0.4 seconds, so the kill may come early in the stream, late in it, or after the
        // child has finished.
        usleep(static_cast<useconds_t>(rng() % 400000));
        kill(child, SIGKILL);
        const int status = nox_test::WaitChild(child);
        // The session it was writing: complete and whole when its map is in
        // place (the child may be killed between the map's rename and its
        // exit), else without a map and refused.
        const DWORD mine = GetNewSessionNumber(root_.c_str()) - 1;
        if (mine >= next) {
            if (status == 0) {
                EXPECT_TRUE(HasMap(mine));
            }
            IQxSession* reader = nullptr;
            if (HasMap(mine)) {
                EXPECT_EQ(0u, OpenSession(root_.c_str(), mine, &reader, nullptr));
                if (reader) reader->Release();
                const bool incremental = run % 2;
                // The run's parity chose the stream, so it also chooses the source: odd runs must
                // read back as session 1 with the changes on top, even ones as the full disks.
                EXPECT_EQ(Sha256(incremental ? s.inc1 : s.full1),
                          Sha256(ReadDisk(DiskPath(mine, 1, kDiskFormatNative), s.full1.size())));
                EXPECT_EQ(Sha256(incremental ? s.inc2 : s.full2),
                          Sha256(ReadDisk(DiskPath(mine, 2, kDiskFormatNative), s.full2.size())));
            } else {
                ++incomplete;
                EXPECT_NE(0u, OpenSession(root_.c_str(), mine, &reader, nullptr));
            }
        }
        // The lock is free and the next number is fresh.
        std::unique_ptr<plat::NamedMutex> br;
        // When no process holds the mutex open any more it cannot be opened, and then there is
        // nothing left to be locked.
        if (plat::NamedMutex::Open(lockName + L"__BR", &br) == 0) {
            // Any result but a timeout will do: a mutex whose owner was killed may be reported as
            // abandoned, and the waiter owns it all the same.
            EXPECT_NE(WAIT_TIMEOUT, br->Wait(0));
            br->Release();
        }
        br.reset();
        // Covers both outcomes: with next at 5 the new number must be above 5 if the child
        // reserved it, and above 4 if it did not.
        EXPECT_GT(GetNewSessionNumber(root_.c_str()), std::max(mine, next - 1));
    }
    // Keeps the test honest about its timing: if each child had finished before its kill, the
    // incomplete case would not have been tried.
    EXPECT_GT(incomplete, 0) << "no run was cut off while writing";
    // The first session is untouched.
    EXPECT_TRUE(HasMap(1));
    EXPECT_EQ(Sha256(s.full1), Sha256(ReadDisk(DiskPath(1, 1, kDiskFormatNative), s.full1.size())));
    EXPECT_EQ(Sha256(s.full2), Sha256(ReadDisk(DiskPath(1, 2, kDiskFormatNative), s.full2.size())));
}

}  // namespace
