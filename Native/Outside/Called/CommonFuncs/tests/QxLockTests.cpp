/*
 * Runs lock objects from CreateIQxLock against a real folder and checks who is refused, what a
 * refusal says about the holder, and when a record disappears. Two LockPtr objects in one process
 * stand for two lockers; where the end of a process matters, a child takes the lock and pipes
 * order its steps against the parent's. Besides return codes, the tests look at the QxLock
 * subfolder, because a lock is a record file there that its living holder keeps locked. Some tests
 * write such files themselves, and the last one checks the record encoding alone.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "Errors.h"
#include "Files.h"
#include "IQxLock.h"
#include "LockRecord.h"
#include "Process.h"
#include "SystemInfo.h"
#include "TestSupport.h"
#include "Text.h"

using nox_test::RunInChild;
using nox_test::WaitChild;

namespace {

using Pipe = nox_test::SignalPipe;

// CQxLock has a private destructor, so a unique_ptr can't delete it; Release is the way to end the
// object.
struct LockDeleter {
    void operator()(IQxLock* l) const { l->Release(); }
};
using LockPtr = std::unique_ptr<IQxLock, LockDeleter>;

LockPtr NewLock() {
    IQxLock* raw = nullptr;
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. A failed create
    // therefore shows up here and the caller goes on with whatever raw holds.
    EXPECT_EQ(ERROR_SUCCESS, CreateIQxLock(&raw));
    return LockPtr(raw);
}

// Lock's code for r on l, the holders it names left unread.
DWORD TakeLock(IQxLock& l, const LockRequest& r) {
    std::vector<LockHolder> holders;
    return l.Lock(r, holders);
}

// mode has no part in who is refused in these tests; it comes back to a refused locker as
// LockHolder::Operation. TimeoutMs keeps its default, and a test that wants to wait sets it
// afterwards.
LockRequest Request(const std::wstring& folder, uint32_t flag, std::vector<std::wstring> files, uint32_t mode = 4) {
    LockRequest r;
    r.Mode = mode;
    r.Flag = flag;
    r.Folder = folder;
    r.Description = L"test job";
    r.Files = std::move(files);
    return r;
}

// The record files in the folder's lock folder.
size_t RecordCount(const std::wstring& folder) {
    std::vector<plat::DirEntry> entries;
    // A listing that fails counts as no records, which covers a folder where no lock was ever
    // taken.
    if (plat::Fs().List(plat::JoinPath(folder, L"QxLock"), &entries)) return 0;
    size_t n = 0;
    // Only names ending in .lck count, so Folder.mtx and .tmp files are left out. The length test
    // comes first because size() - 4 would wrap for a shorter name.
    for (const auto& e : entries)
        if (e.name.size() > 4 && e.name.substr(e.name.size() - 4) == L".lck") ++n;
    return n;
}

class QxLockTest : public ::testing::Test {
protected:
    // A child process that takes r and, holding it, says so on ready and
    // ends with then(its lock)'s code (1 when r is refused). Its pid.
    template <typename Then>
    static pid_t LockInChild(const LockRequest& r, Pipe& ready, Then then) {
        return RunInChild([&] {
            LockPtr l = NewLock();
            if (TakeLock(*l, r)) return 1;
            // Sent only once the lock is held, so a parent that has received it can rely on the
            // record being there.
            ready.Send();
            return then(l);
        });
    }
    // gtest builds a new fixture object for each test, so records left by one test can't refuse a
    // lock in another.
    std::wstring folder_ = plat::FromUtf8(nox_test::MakeTempFolder("qxlock"));
};

}  // namespace

TEST_F(QxLockTest, KindsAndPathsDecideWhoIsRefused) {
    struct Case {
        const char* what;
        uint32_t heldFlag;
        std::vector<std::wstring> held;
        // Handed to Exclude after the first lock is held, one call for each path.
        std::vector<std::wstring> excluded;
        uint32_t wantFlag;
        std::vector<std::wstring> want;
        bool refused;
    };
    // The near miss in "other sessions are free" matters: S0000000005 is the beginning of
    // S00000000055, so comparing paths as plain text would refuse it. A held path covers another
    // only when it is equal or ends at a separator. The two exclusion cases belong together:
    // taking one block out of a held folder frees that block for a writer, but not the folder,
    // whose other files are still held.
    const Case cases[] = {
        {"readers share", kLockShared, {L"VStore\\S0000000005"}, {}, kLockShared, {L"VStore\\S0000000005"}, false},
        {"a writer waits for a reader",
         kLockShared,
         {L"VStore\\S0000000005"},
         {},
         kLockExclusive,
         {L"VStore\\S0000000005"},
         true},
        {"a reader waits for a writer",
         kLockExclusive,
         {L"VStore\\S0000000005"},
         {},
         kLockShared,
         {L"VStore\\S0000000005"},
         true},
        {"two writers",
         kLockExclusive,
         {L"Index\\S0000000005.idx"},
         {},
         kLockExclusive,
         {L"Index\\S0000000005.idx"},
         true},
        {"other sessions are free",
         kLockExclusive,
         {L"VStore\\S0000000005"},
         {},
         kLockExclusive,
         {L"VStore\\S0000000006", L"VStore\\S00000000055"},
         false},
        {"a file inside a held folder",
         kLockShared,
         {L"VStore\\S0000000005"},
         {},
         kLockExclusive,
         {L"VStore\\S0000000005\\disk0000000001.Nox"},
         true},
        {"a folder around a held file",
         kLockShared,
         {L"VStore\\S0000000005\\block0000000002.ctf"},
         {},
         kLockExclusive,
         {L"VStore"},
         true},
        {"names compare without case and separator form",
         kLockShared,
         {L"vstore/s0000000005/"},
         {},
         kLockExclusive,
         {L"VStore\\.\\S0000000005"},
         true},
        {"an excluded file is free for a writer",
         kLockShared,
         {L"VStore\\S0000000005"},
         {L"VStore\\S0000000005\\block0000000002.ctf"},
         kLockExclusive,
         {L"VStore\\S0000000005\\BLOCK0000000002.ctf"},
         false},
        {"the folder around an excluded file is not",
         kLockShared,
         {L"VStore\\S0000000005"},
         {L"VStore\\S0000000005\\block0000000002.ctf"},
         kLockExclusive,
         {L"VStore\\S0000000005"},
         true},
        {"a kept lock is a reader",
         kLockKept,
         {L"VStore\\S0000000005"},
         {},
         kLockShared,
         {L"VStore\\S0000000005"},
         false},
        {"a kept lock keeps a writer out",
         kLockKept,
         {L"VStore\\S0000000005"},
         {},
         kLockExclusive,
         {L"VStore\\S0000000005"},
         true},
        {"a release look finds a kept lock",
         kLockKept,
         {L"VStore\\S0000000005"},
         {},
         kLockRelease,
         {L"VStore\\S0000000005"},
         true},
        {"a release look passes readers",
         kLockShared,
         {L"VStore\\S0000000005"},
         {},
         kLockRelease,
         {L"VStore\\S0000000005"},
         false},
    };
    // All cases share folder_, so each must leave no record behind or the next would meet a holder
    // it didn't set up. The count at the end of the loop body checks that.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LockPtr held = NewLock();
        std::vector<LockHolder> holders;
        ASSERT_EQ(ERROR_SUCCESS, held->Lock(Request(folder_, c.heldFlag, c.held), holders));
        for (const auto& e : c.excluded) ASSERT_EQ(ERROR_SUCCESS, held->Exclude(LockExclusion{0, 1, e}));
        LockPtr want = NewLock();
        const DWORD rc = want->Lock(Request(folder_, c.wantFlag, c.want), holders);
        EXPECT_EQ(c.refused ? ERROR_LOCK_FAILED : ERROR_SUCCESS, rc);
        // A refusal names just the one clashing record, and a granted lock names nobody.
        EXPECT_EQ(c.refused ? 1u : 0u, holders.size());
        // Dropped before the clean-up, so that its own record can't be among those counted at the
        // end.
        want.reset();
        if (c.heldFlag == kLockKept) {
            // A kept lock outlives its object: take it over to end it.
            LockPtr release = NewLock();
            std::vector<LockHolder> kept;
            // The release look is refused on purpose: the refusal is what delivers the LockName
            // that HoldLock needs. Once taken over, the lock belongs to release and ends with it
            // at the end of this block.
            ASSERT_EQ(ERROR_LOCK_FAILED, release->Lock(Request(folder_, kLockRelease, c.held, 7), kept));
            ASSERT_EQ(1u, kept.size());
            EXPECT_EQ(ERROR_SUCCESS, release->HoldLock(kept[0].LockName, 3));
        }
        held.reset();
        EXPECT_EQ(0u, RecordCount(folder_));
    }
}

TEST_F(QxLockTest, RefusalDescribesTheHolder) {
    LockPtr held = NewLock();
    std::vector<LockHolder> holders;
    // 9, 77 and the description are unlike the helper's defaults, so finding them in the refusal
    // shows they were read from the holder's record and not from the request that was refused.
    LockRequest req = Request(folder_, kLockShared, {L"Index\\S0000000004.idx", L"VStore\\S0000000004"}, 9);
    req.Description = L"Mount Session";
    req.Param = 77;
    ASSERT_EQ(ERROR_SUCCESS, held->Lock(req, holders));
    // Excluding a path that is itself a listed file takes the whole entry away, which is why one
    // of the two files is left in the holder's list below.
    ASSERT_EQ(ERROR_SUCCESS, held->Exclude(LockExclusion{0, 1, L"Index\\S0000000004.idx"}));

    LockPtr merge = NewLock();
    ASSERT_EQ(ERROR_LOCK_FAILED, merge->Lock(Request(folder_, kLockExclusive, {L"VStore\\S0000000004"}, 2), holders));
    ASSERT_EQ(1u, holders.size());
    const LockHolder& h = holders[0];
    EXPECT_EQ(9u, h.Operation);
    EXPECT_EQ(kLockShared, h.Flag);
    EXPECT_EQ(77u, h.Param);
    EXPECT_EQ(::GetCurrentProcessId(), h.ProcessId);
    EXPECT_EQ(plat::GetComputerName(), plat::FromU16Field(h.Computer, 64));
    EXPECT_EQ(L"Mount Session", plat::FromU16Field(h.Description, 2048));
    EXPECT_FALSE(plat::FromU16Field(h.User, 256).empty());
    ASSERT_EQ(1u, h.Files.size());  // the excluded index file is not held
    EXPECT_EQ(L"VStore\\S0000000004", h.Files[0].Path);
    // rfind with position 0 is a "starts with" test. LockName is a full path inside the lock
    // folder, and HoldLock accepts the same text back.
    EXPECT_EQ(0u, h.LockName.rfind(plat::JoinPath(folder_, L"QxLock\\L"), 0)) << plat::ToUtf8(h.LockName);
    // The object that was refused holds nothing.
    EXPECT_EQ(1u, RecordCount(folder_));
}

TEST_F(QxLockTest, BadRequestsAndCallsOutOfOrder) {
    LockPtr lock = NewLock();
    std::vector<LockHolder> holders;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, CreateIQxLock(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, lock->Lock(Request(L"", kLockShared, {L"a"}), holders));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, lock->Lock(Request(folder_, kLockShared, {}), holders));
    // Paths must stay below the locked folder: those that climb out, start at a root or a drive,
    // or name the folder itself ("." and the empty text) are refused.
    for (const wchar_t* bad : {L"..\\outside", L"VStore\\..\\..\\x", L"\\abs", L"/abs", L"C:\\x", L".", L""})
        EXPECT_EQ(ERROR_INVALID_PARAMETER, lock->Lock(Request(folder_, kLockShared, {bad}), holders))
            << plat::ToUtf8(bad);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, lock->Lock(Request(folder_, 4, {L"a"}), holders));
    // An exclusion narrows a lock that exists, so it needs a successful Lock first; likewise
    // ReleaseMutex needs AcquireMutex.
    EXPECT_EQ(ERROR_NOT_LOCKED, lock->Exclude(LockExclusion{0, 1, L"a"}));
    EXPECT_EQ(ERROR_NOT_OWNER, lock->ReleaseMutex());
    // HoldLock tells a malformed name from a missing record. "whatever" and a path in a folder
    // other than QxLock are bad parameters, while a well-formed name with no record behind it is
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, lock->HoldLock(L"whatever", 3));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              lock->HoldLock(plat::JoinPath(folder_, L"Other\\L0123456789ABCDEF0123456789ABCDEF"), 3));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              lock->HoldLock(plat::JoinPath(folder_, L"QxLock\\L0123456789ABCDEF0123456789ABCDEF"), 3));
    // Unlock with nothing held is no error, so clean-up code may call it without knowing whether
    // Lock succeeded.
    EXPECT_EQ(ERROR_SUCCESS, lock->Unlock());

    // The refusals above must leave the object usable, so this first valid request has to succeed
    // on the same object.
    ASSERT_EQ(ERROR_SUCCESS, lock->Lock(Request(folder_, kLockShared, {L"a"}), holders));
    // One object holds one lock at a time: "b" clashes with nothing, yet the call is refused
    // because "a" is still held.
    EXPECT_EQ(ERROR_BUSY, lock->Lock(Request(folder_, kLockShared, {L"b"}), holders));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, lock->Exclude(LockExclusion{0, 1, L"..\\a"}));
    // None of these errors is a clash with a holder, so no call may have added one.
    EXPECT_TRUE(holders.empty());
}

TEST_F(QxLockTest, IsLockOfNamesTheLockedFolder) {
    LockPtr lock = NewLock();
    EXPECT_FALSE(lock->IsLockOf(folder_.c_str()));
    std::vector<LockHolder> holders;
    // Locked with a trailing separator and asked without one, then the other way round in upper
    // case: neither the separator nor the case may matter.
    ASSERT_EQ(ERROR_SUCCESS, lock->Lock(Request(folder_ + L"\\", kLockShared, {L"a"}), holders));
    EXPECT_TRUE(lock->IsLockOf(folder_.c_str()));
    EXPECT_TRUE(lock->IsLockOf((plat::ToUpper(folder_) + L"\\").c_str()));
    // A longer name that merely begins with the locked folder's name is another folder.
    EXPECT_FALSE(lock->IsLockOf((folder_ + L"x").c_str()));
    EXPECT_FALSE(lock->IsLockOf(nullptr));
}

TEST_F(QxLockTest, FolderMutexKeepsOthersOutUntilGivenBack) {
    LockPtr owner = NewLock();
    SessionFileGroup group{folder_, {}};
    ASSERT_EQ(ERROR_SUCCESS, owner->AcquireMutex(group));
    // A second call on the same object fails at once and doesn't wait, since it would be waiting
    // for itself.
    EXPECT_EQ(ERROR_BUSY, owner->AcquireMutex(group));
    // The mutex owner may still lock and exclude in its folder.
    std::vector<LockHolder> holders;
    // Lock and Exclude need the folder mutex too. They use the one this object already holds;
    // taking another would block against it.
    ASSERT_EQ(ERROR_SUCCESS, owner->Lock(Request(folder_, kLockShared, {L"VStore\\S0000000001"}), holders));
    ASSERT_EQ(ERROR_SUCCESS, owner->Exclude(LockExclusion{0, 1, L"VStore\\S0000000001\\block0000000002.ctf"}));

    // Starts as an error, so a thread that never stored its result can't pass for a success.
    std::atomic<DWORD> result{ERROR_GEN_FAILURE};
    std::atomic<bool> done{false};
    std::thread other([&] {
        LockPtr l = NewLock();
        // Another session's path, so no record clashes and the mutex is the only thing that can
        // hold this thread up.
        result = TakeLock(*l, Request(folder_, kLockShared, {L"VStore\\S0000000002"}));
        done = true;
    });
    // The other locker cannot finish while the mutex is held.
    for (int i = 0; i < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(done.load());
    // Must come before join, as the other thread can't finish without the mutex.
    EXPECT_EQ(ERROR_SUCCESS, owner->ReleaseMutex());
    other.join();
    EXPECT_EQ(ERROR_SUCCESS, result.load());
}

TEST_F(QxLockTest, HolderKilledReleasesItsLockAtOnce) {
    Pipe ready;
    pid_t child = LockInChild(Request(folder_, kLockShared, {L"VStore\\S0000000004"}, 4), ready, [](LockPtr&) -> int {
        // pause returns after a handled signal, hence the loop. The child never reaches its own
        // clean-up, so only its death can free the lock.
        for (;;) ::pause();
    });
    ASSERT_TRUE(ready.Receive());
    LockPtr merge = NewLock();
    std::vector<LockHolder> holders;
    ASSERT_EQ(ERROR_LOCK_FAILED, merge->Lock(Request(folder_, kLockExclusive, {L"VStore"}, 2), holders));
    ASSERT_EQ(1u, holders.size());
    EXPECT_EQ(static_cast<DWORD>(child), holders[0].ProcessId);

    ::kill(child, SIGKILL);
    // A killed child is reported as 128 plus the signal, here 128 + 9 = 137. Waiting also makes
    // sure the process is gone, and its file locks with it, before the next request.
    EXPECT_EQ(128 + SIGKILL, WaitChild(child));
    holders.clear();
    // The object that was refused asks again, which shows that a refusal leaves it free for
    // another Lock.
    EXPECT_EQ(ERROR_SUCCESS, merge->Lock(Request(folder_, kLockExclusive, {L"VStore"}, 2), holders));
    EXPECT_TRUE(holders.empty());
    EXPECT_EQ(1u, RecordCount(folder_));  // the dead holder's record is gone
}

TEST_F(QxLockTest, LockWaitsForAHolderThatLetsGo) {
    Pipe ready, release;
    pid_t child = LockInChild(Request(folder_, kLockExclusive, {L"VStore\\S0000000007"}, 2), ready, [&](LockPtr& l) {
        if (!release.Receive()) return 2;
        // Dropped by hand while the child still runs, so letting go doesn't depend on the process
        // ending.
        l.reset();
        return 0;
    });
    ASSERT_TRUE(ready.Receive());
    std::atomic<DWORD> result{ERROR_GEN_FAILURE};
    std::thread waiter([&] {
        LockPtr l = NewLock();
        LockRequest r = Request(folder_, kLockShared, {L"VStore\\S0000000007"});
        r.TimeoutMs = 60000;
        result = TakeLock(*l, r);
    });
    // The waiter may ask before or after the child lets go. Either order must end in success, so
    // no sleep is needed to line them up.
    EXPECT_TRUE(release.Send());
    waiter.join();
    EXPECT_EQ(0, WaitChild(child));
    EXPECT_EQ(ERROR_SUCCESS, result.load());
}

TEST_F(QxLockTest, KeptLockOutlivesItsHolderUntilTakenOver) {
    Pipe done;
    const std::wstring folder = folder_;
    pid_t child = RunInChild([&] {
        LockPtr l = NewLock();
        if (TakeLock(*l, Request(folder, kLockKept, {L"VStore\\S0000000003"}, 7))) return 1;
        // Both Unlock and the end of the object must leave a kept record in place, so the child
        // goes through both.
        l->Unlock();
        l.reset();
        done.Send();
        return 0;
    });
    ASSERT_TRUE(done.Receive());
    EXPECT_EQ(0, WaitChild(child));

    // Its holder has ended, yet a writer is still kept out.
    std::vector<LockHolder> holders;
    LockPtr merge = NewLock();
    ASSERT_EQ(ERROR_LOCK_FAILED, merge->Lock(Request(folder_, kLockExclusive, {L"VStore\\S0000000003"}, 2), holders));
    merge.reset();

    holders.clear();
    LockPtr release = NewLock();
    ASSERT_EQ(ERROR_LOCK_FAILED, release->Lock(Request(folder_, kLockRelease, {L"VStore\\S0000000003"}, 7), holders));
    ASSERT_EQ(1u, holders.size());
    EXPECT_EQ(7u, holders[0].Operation);
    // A third object takes the lock over: the name is enough, and it needn't be the object that
    // did the release look.
    LockPtr taker = NewLock();
    ASSERT_EQ(ERROR_SUCCESS, taker->HoldLock(holders[0].LockName, 3));
    // After the takeover Unlock does remove the record, unlike the Unlock of the first holder in
    // the child.
    EXPECT_EQ(ERROR_SUCCESS, taker->Unlock());
    EXPECT_EQ(0u, RecordCount(folder_));
    release.reset();

    holders.clear();
    merge = NewLock();
    EXPECT_EQ(ERROR_SUCCESS, merge->Lock(Request(folder_, kLockExclusive, {L"VStore\\S0000000003"}, 2), holders));
}

TEST_F(QxLockTest, TakeOverRefusesALiveHolderOfAnotherProcess) {
    Pipe ready, finish;
    pid_t child = LockInChild(Request(folder_, kLockKept, {L"VStore\\S0000000003"}, 7), ready,
                              [&](LockPtr&) { return finish.Receive() ? 0 : 2; });
    ASSERT_TRUE(ready.Receive());
    std::vector<LockHolder> holders;
    LockPtr release = NewLock();
    ASSERT_EQ(ERROR_LOCK_FAILED, release->Lock(Request(folder_, kLockRelease, {L"VStore\\S0000000003"}, 7), holders));
    ASSERT_EQ(1u, holders.size());
    // The child is alive and still has its record file locked, so even a kept lock can't be taken
    // from it. The record must survive the failed attempt, as the count below checks.
    EXPECT_EQ(ERROR_LOCK_VIOLATION, release->HoldLock(holders[0].LockName, 3));
    release.reset();
    EXPECT_EQ(1u, RecordCount(folder_));
    EXPECT_TRUE(finish.Send());
    EXPECT_EQ(0, WaitChild(child));

    // A live lock of this very process may be taken over.
    LockPtr own = NewLock();
    // The child's kept record on S0000000003 is still in the folder, so this part uses another
    // session to stay clear of it.
    ASSERT_EQ(ERROR_SUCCESS, own->Lock(Request(folder_, kLockShared, {L"VStore\\S0000000009"}), holders));
    holders.clear();
    LockPtr writer = NewLock();
    ASSERT_EQ(ERROR_LOCK_FAILED, writer->Lock(Request(folder_, kLockExclusive, {L"VStore\\S0000000009"}), holders));
    ASSERT_EQ(1u, holders.size());
    LockPtr taker = NewLock();
    ASSERT_EQ(ERROR_SUCCESS, taker->HoldLock(holders[0].LockName, 3));
    // Ends the lock although own still exists: after a takeover it lives and dies with the taker.
    taker.reset();
    holders.clear();
    EXPECT_EQ(ERROR_SUCCESS, writer->Lock(Request(folder_, kLockExclusive, {L"VStore\\S0000000009"}), holders));
}

TEST_F(QxLockTest, LeftoversOfDeadWritersAreCleared) {
    const std::wstring lockFolder = plat::JoinPath(folder_, L"QxLock");
    ASSERT_EQ(ERROR_SUCCESS, plat::CreateDirectoryTree(lockFolder));
    // A record whose holder is gone, a half-written one and one that cannot be read.
    commonfuncs::LockRecord r;
    r.Flag = kLockExclusive;
    r.Files = {L"VStore"};
    // Written without a lock on the file, which is what the record of a holder that has ended
    // looks like. Its exclusive claim on VStore would refuse the request below if it still
    // counted.
    ASSERT_EQ(ERROR_SUCCESS, plat::WriteFileAtomic(plat::JoinPath(lockFolder, L"L00000000000000000000000000000001.lck"),
                                                   commonfuncs::EncodeLockRecord(r)));
    ASSERT_EQ(ERROR_SUCCESS,
              plat::WriteFileAtomic(plat::JoinPath(lockFolder, L"L00000000000000000000000000000002.tmp"), "QXLK"));
    ASSERT_EQ(ERROR_SUCCESS,
              plat::WriteFileAtomic(plat::JoinPath(lockFolder, L"L00000000000000000000000000000003.lck"), "junk"));
    LockPtr lock = NewLock();
    std::vector<LockHolder> holders;
    ASSERT_EQ(ERROR_SUCCESS, lock->Lock(Request(folder_, kLockExclusive, {L"VStore"}), holders));
    std::vector<plat::DirEntry> entries;
    ASSERT_EQ(ERROR_SUCCESS, plat::Fs().List(lockFolder, &entries));
    EXPECT_EQ(2u, entries.size());  // the mutex file and the new record
}

TEST_F(QxLockTest, ALiveHolderWithAnUnreadableRecordHoldsEverything) {
    const std::wstring lockFolder = plat::JoinPath(folder_, L"QxLock");
    ASSERT_EQ(ERROR_SUCCESS, plat::CreateDirectoryTree(lockFolder));
    std::unique_ptr<plat::IFile> file;
    ASSERT_EQ(ERROR_SUCCESS, plat::Fs().Open(plat::JoinPath(lockFolder, L"L00000000000000000000000000000004.lck"),
                                             plat::OpenMode::ReadWrite(plat::Disposition::CreateNew), &file));
    ASSERT_EQ(ERROR_SUCCESS, plat::WriteAll(*file, 0, "QXLK\x01", 5));
    // The lock on the file is what marks a holder as alive; the five bytes written are too few to
    // decode. Both together make the case under test.
    ASSERT_EQ(ERROR_SUCCESS, file->LockRange(0, 0, true, false));
    LockPtr lock = NewLock();
    std::vector<LockHolder> holders;
    // Even a reader of an unrelated path is refused: what the holder has locked can't be known, so
    // it counts as everything.
    EXPECT_EQ(ERROR_LOCK_FAILED, lock->Lock(Request(folder_, kLockShared, {L"Catalog"}), holders));
    ASSERT_EQ(1u, holders.size());
    EXPECT_TRUE(holders[0].Files.empty());
    // Closing the file drops its lock. The same bytes are now a leftover and no longer stand in
    // the way.
    file.reset();
    holders.clear();
    EXPECT_EQ(ERROR_SUCCESS, lock->Lock(Request(folder_, kLockShared, {L"Catalog"}), holders));
}

TEST(LockRecord, RoundTripsAndRefusesEveryCutOrBadForm) {
    commonfuncs::LockRecord r;
    r.Mode = 6;
    r.Flag = kLockKept;
    r.Param = 12;
    r.ProcessId = 4242;
    r.Computer = L"host-a";
    r.Domain = L"HOST-A";
    r.User = L"backup";
    // Holds one character beyond ASCII and one beyond 16 bits, which takes two units in UTF-16, so
    // a length counted in the wrong unit would show up here.
    r.Description = L"offcopy_from_hpv_common \u00e9\U0001F600";
    r.Files = {L"Index\\S0000000001.idx", L"VStore\\S0000000001"};
    r.Exclusions = {LockExclusion{0, 1, L"VStore\\S0000000001\\block0000000002.ctf"}};
    const std::string bytes = commonfuncs::EncodeLockRecord(r);
    commonfuncs::LockRecord back;
    ASSERT_EQ(ERROR_SUCCESS, commonfuncs::DecodeLockRecord(bytes, &back));
    EXPECT_EQ(r.Description, back.Description);
    EXPECT_EQ(r.Files, back.Files);
    ASSERT_EQ(1u, back.Exclusions.size());
    EXPECT_EQ(r.Exclusions[0].Path, back.Exclusions[0].Path);
    EXPECT_EQ(4242u, back.ProcessId);
    // Every shorter prefix, the empty one included, must be refused, so each length and count has
    // to be checked against the bytes that are left.
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_EQ(ERROR_INVALID_DATA, commonfuncs::DecodeLockRecord(bytes.substr(0, cut), &back)) << cut;
    EXPECT_EQ(ERROR_INVALID_DATA, commonfuncs::DecodeLockRecord(bytes + "x", &back));
    std::string badCount = bytes;
    // Far more than the record holds. The decoder must compare it with the remaining bytes before
    // it reads or reserves anything by it.
    const uint32_t huge = 0x7FFFFFFF;
    std::memcpy(badCount.data() + 24, &huge, 4);  // the computer name's length
    EXPECT_EQ(ERROR_INVALID_DATA, commonfuncs::DecodeLockRecord(badCount, &back));
}
