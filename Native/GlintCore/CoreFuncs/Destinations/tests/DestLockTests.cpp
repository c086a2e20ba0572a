// Dest.lck across processes (and against flock(1)), the destination lock
// object, and the free-space thresholds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "ChainTestSupport.h"
#include "Destinations/DestLock.h"
#include "Destinations/DestThreshold.h"
#include "Errors.h"
#include "LockFiles.h"
#include "ModuleLog.h"

using namespace dest_test;

namespace {

// Tries a folder lock in a child process: 0 when it was taken, else the
// reason (32 for a sharing violation).
int LockInChild(const std::wstring& folder, DWORD write) {
    const pid_t pid = nox_test::RunInChild([&]() -> int {
        CModuleLog log(L"CoreFuncs");
        QxFolderLock lock(folder, log);
        if (lock.Lock(write)) return 0;
        return static_cast<int>(GetLastError());
    });
    return nox_test::WaitChild(pid);
}

// A child that holds the folder's lock until it is killed; returns its pid
// once the lock is held.
pid_t HoldInChild(const std::wstring& folder, DWORD write) {
    int ready[2];
    EXPECT_EQ(0, ::pipe(ready));
    const pid_t pid = nox_test::RunInChild([&]() -> int {
        ::close(ready[0]);
        CModuleLog log(L"CoreFuncs");
        QxFolderLock lock(folder, log);
        const char ok = lock.Lock(write) ? '1' : '0';
        (void)::write(ready[1], &ok, 1);
        for (;;) ::pause();
    });
    ::close(ready[1]);
    char ok = 0;
    EXPECT_EQ(1, ::read(ready[0], &ok, 1));
    ::close(ready[0]);
    EXPECT_EQ('1', ok);
    return pid;
}

void Kill(pid_t pid) {
    ::kill(pid, SIGKILL);
    nox_test::WaitChild(pid);
}

std::string HostPath(const std::wstring& path) {
    std::string host;
    EXPECT_EQ(0u, plat::MapPath(path, &host));
    return host;
}

// flock(1) on a host file without waiting: its exit code (0 when locked).
int RunFlock(const std::string& file, bool shared) {
    const std::string cmd = std::string("flock -n ") + (shared ? "-s " : "-x ") + "'" + file + "' true";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveFlockTool() { return std::system("flock -V > /dev/null 2>&1") == 0; }

class DestLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearChainList();
        folder_ = drive_.Folder(L"Locked");
        lockFile_ = folder_ + L"\\Dest.lck";
    }
    TestDrive drive_;
    std::wstring folder_, lockFile_;
    CModuleLog log_{L"CoreFuncs"};
};

TEST_F(DestLockTest, WriteLockExcludesEveryOtherLockAcrossProcesses) {
    QxFolderLock mine(folder_, log_);
    ASSERT_TRUE(mine.Lock(1));
    EXPECT_EQ(static_cast<int>(ERROR_SHARING_VIOLATION), LockInChild(folder_, 1));
    EXPECT_EQ(static_cast<int>(ERROR_SHARING_VIOLATION), LockInChild(folder_, 0));
    // Within the process a second lock object is excluded the same way.
    QxFolderLock second(folder_, log_);
    EXPECT_FALSE(second.Lock(0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    EXPECT_FALSE(second.IsLocked());
}

TEST_F(DestLockTest, ReadLocksShareAndExcludeWriters) {
    QxFolderLock mine(folder_, log_);
    ASSERT_TRUE(mine.Lock(0));
    EXPECT_EQ(0, LockInChild(folder_, 0));
    EXPECT_EQ(static_cast<int>(ERROR_SHARING_VIOLATION), LockInChild(folder_, 1));
    // A second Lock on a holding object does not open the file again.
    EXPECT_TRUE(mine.Lock(1));
    EXPECT_FALSE(mine.IsWriteLock());
}

TEST_F(DestLockTest, LockFileGoesWithItsLastHolder) {
    {
        QxFolderLock one(folder_, log_), two(folder_, log_);
        ASSERT_TRUE(one.Lock(0));
        ASSERT_TRUE(two.Lock(0));
        ASSERT_TRUE(plat::PathExists(lockFile_));
    }
    EXPECT_FALSE(plat::PathExists(lockFile_));
    // A failed lock leaves no handle; the next attempt tries again.
    QxFolderLock writer(folder_, log_);
    const pid_t holder = HoldInChild(folder_, 0);
    EXPECT_FALSE(writer.Lock(1));
    Kill(holder);
    EXPECT_TRUE(writer.Lock(1));
}

TEST_F(DestLockTest, KilledHolderLeavesAStaleFileThatDoesNotLock) {
    const pid_t holder = HoldInChild(folder_, 1);
    EXPECT_EQ(static_cast<int>(ERROR_SHARING_VIOLATION), LockInChild(folder_, 1));
    Kill(holder);
    EXPECT_TRUE(plat::PathExists(lockFile_));  // the dead holder could not remove it
    QxFolderLock mine(folder_, log_);
    EXPECT_TRUE(mine.Lock(1));
}

TEST_F(DestLockTest, InteroperatesWithFlockTool) {
    if (!HaveFlockTool()) GTEST_SKIP() << "flock(1) (util-linux) is not installed";
    const std::string host = HostPath(lockFile_);
    {
        QxFolderLock mine(folder_, log_);
        ASSERT_TRUE(mine.Lock(1));
        EXPECT_NE(0, RunFlock(host, true));
        EXPECT_NE(0, RunFlock(host, false));
    }
    {
        QxFolderLock mine(folder_, log_);
        ASSERT_TRUE(mine.Lock(0));
        EXPECT_EQ(0, RunFlock(host, true));
        EXPECT_NE(0, RunFlock(host, false));
    }
    // flock(1) holding the file keeps our writers out.
    ASSERT_EQ(0u, plat::WriteFileAtomic(lockFile_, ""));
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t pid = nox_test::RunInChild([&]() -> int {
        ::close(ready[0]);
        ::setpgid(0, 0);  // one group, so that the flock tool and its command die together
        ::dup2(ready[1], 3);
        const std::string cmd = "flock -x '" + host + "' sh -c 'echo x >&3; exec sleep 30'";
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ::close(ready[0]);
    QxFolderLock mine(folder_, log_);
    EXPECT_FALSE(mine.Lock(1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    ::kill(-pid, SIGKILL);
    nox_test::WaitChild(pid);
}

TEST_F(DestLockTest, EmptyFolderIsRefused) {
    QxFolderLock lock(L"", log_);
    EXPECT_FALSE(lock.Lock(1));
    EXPECT_EQ(10u, GetLastError());
}

TEST_F(DestLockTest, DestinationLockTakesTheOldestFolderOfTheChain) {
    const std::wstring a = drive_.Folder(L"A"), b = drive_.Folder(L"B");
    ASSERT_EQ(0u, Link(a));
    ASSERT_EQ(0u, Link(b, a));
    IQxLockDest* lock = nullptr;
    NET_CONN_INFO info = Rec(b);
    ASSERT_TRUE(CreateIQxLockDest(&lock, &info));
    ASSERT_TRUE(lock->LockFolder(1));
    EXPECT_TRUE(plat::PathExists(a + L"\\Dest.lck"));
    EXPECT_FALSE(plat::PathExists(b + L"\\Dest.lck"));
    EXPECT_EQ(static_cast<int>(ERROR_SHARING_VIOLATION), LockInChild(a, 0));
    EXPECT_TRUE(lock->LockFolder(1));  // held already
    EXPECT_FALSE(lock->LockFolder(0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_LOCK_VIOLATION), GetLastError());
    lock->Unlock();
    EXPECT_EQ(0, LockInChild(a, 1));
    // The record was wiped: the object cannot lock again.
    EXPECT_FALSE(lock->LockFolder(1));
    lock->Release();

    EXPECT_FALSE(CreateIQxLockDest(nullptr, &info));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(CreateIQxLockDest(&lock, nullptr));
    // A destination that cannot be reached is not locked.
    NET_CONN_INFO missing = Rec(drive_.Root() + L"Missing");
    ASSERT_TRUE(CreateIQxLockDest(&lock, &missing));
    EXPECT_FALSE(lock->LockFolder(1));
    EXPECT_NE(0u, GetLastError());
    lock->Release();
}

// ---- Free-space threshold ---------------------------------------------------------------

class ThresholdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, key_.Create(HKEY_LOCAL_MACHINE, kProductRegKey));
        RegDeleteValueW(key_.get(), kDestThresholdValue);
        RegDeleteValueW(key_.get(), kDestThresholdFactorValue);
        ClearChainList();
    }
    plat::RegKey key_;
    TestDrive drive_;
};

// The file system with a fixed free space, for the threshold arithmetic.
class FixedSpaceFs final : public plat::IFileSystem {
public:
    explicit FixedSpaceFs(uint64_t freeBytes) : free_(freeBytes), base_(plat::HostFs()) {}
    DWORD Open(const std::wstring& p, const plat::OpenMode& m, std::unique_ptr<plat::IFile>* f) override {
        return base_.Open(p, m, f);
    }
    DWORD GetInfo(const std::wstring& p, plat::FileInfo* i) override { return base_.GetInfo(p, i); }
    DWORD Delete(const std::wstring& p) override { return base_.Delete(p); }
    DWORD CreateDirectory(const std::wstring& p, unsigned perm) override { return base_.CreateDirectory(p, perm); }
    DWORD RemoveDirectory(const std::wstring& p) override { return base_.RemoveDirectory(p); }
    DWORD Rename(const std::wstring& a, const std::wstring& b, bool r) override { return base_.Rename(a, b, r); }
    DWORD List(const std::wstring& p, std::vector<plat::DirEntry>* e) override { return base_.List(p, e); }
    DWORD SyncDirectory(const std::wstring& p) override { return base_.SyncDirectory(p); }
    DWORD GetDiskSpace(const std::wstring& p, uint64_t* freeBytes, uint64_t* total) override {
        const DWORD rc = base_.GetDiskSpace(p, freeBytes, total);
        if (rc == 0) *freeBytes = free_;
        return rc;
    }
    DWORD SetAttributes(const std::wstring& p, DWORD a) override { return base_.SetAttributes(p, a); }
    DWORD SetTimes(const std::wstring& p, const FILETIME* a, const FILETIME* w) override {
        return base_.SetTimes(p, a, w);
    }
    DWORD SetPermissions(const std::wstring& p, unsigned perm) override { return base_.SetPermissions(p, perm); }

private:
    uint64_t free_;
    plat::IFileSystem& base_;
};

struct FsSwap {
    explicit FsSwap(plat::IFileSystem* fs) : previous(plat::SetFs(fs)) {}
    ~FsSwap() { plat::SetFs(previous); }
    plat::IFileSystem* previous;
};

TEST_F(ThresholdTest, ThresholdIsKeptInMegabytes) {
    ULONGLONG value = 7;
    EXPECT_NE(0u, QxGetDestThreshold(&value));
    EXPECT_EQ(0u, value);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxGetDestThreshold(nullptr));
    ASSERT_EQ(0u, QxSetDestThreshold(1024));
    ASSERT_EQ(0u, QxGetDestThreshold(&value));
    EXPECT_EQ(1024u, value);
    DWORD type = 0;
    ULONGLONG raw = 0;
    DWORD size = sizeof raw;
    ASSERT_EQ(0,
              RegQueryValueExW(key_.get(), kDestThresholdValue, nullptr, &type, reinterpret_cast<BYTE*>(&raw), &size));
    EXPECT_EQ(static_cast<DWORD>(REG_QWORD), type);
}

TEST_F(ThresholdTest, BelowTheThresholdByFreeBytes) {
    const std::wstring dest = drive_.Folder(L"T");
    EXPECT_EQ(0u, QxCheckDestThreshold(dest.c_str()));  // no threshold
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxCheckDestThreshold(L""));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxCheckDestThreshold(nullptr));
    ASSERT_EQ(0u, QxSetDestThreshold(1024));
    struct Case {
        uint64_t freeBytes;
        DWORD below;
    } cases[] = {{1073741823ull, 1}, {1073741824ull, 0}, {0, 1}, {~0ull, 0}};
    for (const Case& c : cases) {
        FixedSpaceFs fs(c.freeBytes);
        FsSwap swap(&fs);
        EXPECT_EQ(c.below, QxCheckDestThreshold(dest.c_str())) << c.freeBytes;
    }
    // A threshold beyond what bytes can count is always above the free space.
    ASSERT_EQ(0u, QxSetDestThreshold(~0ull));
    FixedSpaceFs fs(~0ull - 1);
    FsSwap swap(&fs);
    EXPECT_EQ(1u, QxCheckDestThreshold(dest.c_str()));
    // A destination whose volume cannot be asked: undecided, not below.
    EXPECT_EQ(0u, QxCheckDestThreshold((drive_.Root() + L"Missing\\x").c_str()));
}

TEST_F(ThresholdTest, MergeNeedsTheFactorTimesTheSession) {
    const std::wstring dest = drive_.Folder(L"M");
    ASSERT_EQ(0u, Link(dest));
    AddSession(dest, 3, L"Incremental", L"disk0000000001.Nox");  // 4096 bytes
    ASSERT_EQ(0u, plat::WriteFileAtomic(dest + L"\\VStore\\S0000000003\\disk0000000002.nox", std::string(1000, 'x')));
    ASSERT_EQ(0u, plat::WriteFileAtomic(dest + L"\\VStore\\S0000000003\\other.dat", std::string(5000, 'x')));
    const uint64_t session = 4096 + 1000;
    struct Case {
        DWORD factor;  // 0xFFFFFFFF: value absent
        DWORD type;
        uint64_t freeBytes;
        DWORD below;
        uint64_t needed;
    } cases[] = {
        {0xFFFFFFFF, REG_DWORD, session - 1, 1, session},  // default factor 1
        {2, REG_DWORD, 2 * session - 1, 1, 2 * session},
        {2, REG_DWORD, 2 * session, 0, 2 * session},
        {5, REG_SZ, session, 0, session},  // not a DWORD: factor 1
    };
    for (const Case& c : cases) {
        if (c.factor == 0xFFFFFFFF) {
            RegDeleteValueW(key_.get(), kDestThresholdFactorValue);
        } else if (c.type == REG_DWORD) {
            ASSERT_EQ(0, plat::RegSetDword(key_.get(), kDestThresholdFactorValue, c.factor));
        } else {
            ASSERT_EQ(0, plat::RegSetString(key_.get(), kDestThresholdFactorValue, L"5"));
        }
        FixedSpaceFs fs(c.freeBytes);
        FsSwap swap(&fs);
        DWORD below = 9;
        ULONGLONG freeBytes = 0, needed = 0;
        ASSERT_EQ(0u, QxCheckDestThresholdForMerge(dest.c_str(), 1, 3, &below, &freeBytes, &needed));
        EXPECT_EQ(c.below, below);
        EXPECT_EQ(c.freeBytes, freeBytes);
        EXPECT_EQ(c.needed, needed);
    }
    // Factor 0 switches the check off whatever the space.
    ASSERT_EQ(0, plat::RegSetDword(key_.get(), kDestThresholdFactorValue, 0));
    DWORD below = 9;
    EXPECT_EQ(0u, QxCheckDestThresholdForMerge(dest.c_str(), 1, 3, &below, nullptr, nullptr));
    EXPECT_EQ(0u, below);
    ASSERT_EQ(0, plat::RegSetDword(key_.get(), kDestThresholdFactorValue, 1));
    // A session without image files, a missing session, bad arguments.
    AddSession(dest, 4, L"Incremental");
    below = 9;
    EXPECT_EQ(kThresholdCheckFailed, QxCheckDestThresholdForMerge(dest.c_str(), 1, 4, &below, nullptr, nullptr));
    EXPECT_EQ(9u, below);
    EXPECT_EQ(kThresholdCheckFailed, QxCheckDestThresholdForMerge(dest.c_str(), 1, 8, &below, nullptr, nullptr));
    EXPECT_EQ(kThresholdCheckFailed, QxCheckDestThresholdForMerge(dest.c_str(), 0, 3, &below, nullptr, nullptr));
    EXPECT_EQ(kThresholdCheckFailed, QxCheckDestThresholdForMerge(dest.c_str(), 1, 0, &below, nullptr, nullptr));
    EXPECT_EQ(kThresholdCheckFailed, QxCheckDestThresholdForMerge(nullptr, 1, 3, &below, nullptr, nullptr));
    EXPECT_EQ(kThresholdCheckFailed, QxCheckDestThresholdForMerge(dest.c_str(), 1, 3, nullptr, nullptr, nullptr));
}

TEST_F(ThresholdTest, SessionOfAnOlderChainFolderIsMeasured) {
    const std::wstring a = drive_.Folder(L"OldA"), b = drive_.Folder(L"NewB");
    ASSERT_EQ(0u, Link(a));
    ASSERT_EQ(0u, Link(b, a));
    AddSession(a, 2, L"Incremental", L"disk0000000001.Nox");
    FixedSpaceFs fs(100);
    FsSwap swap(&fs);
    DWORD below = 0;
    ULONGLONG needed = 0;
    ASSERT_EQ(0u, QxCheckDestThresholdForMerge(b.c_str(), 1, 2, &below, nullptr, &needed));
    EXPECT_EQ(1u, below);
    EXPECT_EQ(4096u, needed);
}

}  // namespace
