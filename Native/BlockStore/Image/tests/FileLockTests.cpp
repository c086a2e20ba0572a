// Lock files between processes and threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "FaultFs.h"
#include "Files.h"
#include "Image/FileLock.h"
#include "Image/tests/ImageTestUtil.h"
#include "TestSupport.h"
#include "Time.h"

namespace {

using imgtest::NewFolder;

class FileLockTest : public testing::Test {
protected:
    void SetUp() override { CFileLock::SetWaitForTesting(20); }
    void TearDown() override { CFileLock::SetWaitForTesting(0); }
};

// A child that takes the lock, reports it through a marker file, holds it
// for holdMs and then releases it (or dies holding it).
pid_t Holder(const std::wstring& path, const std::wstring& marker, DWORD holdMs, bool die) {
    return nox_test::RunInChild([=]() {
        CFileLock::SetWaitForTesting(20);
        CFileLock lock(path);
        if (!lock.IsUsable()) return 3;
        if (plat::WriteFileAtomic(marker, "held") != ERROR_SUCCESS) return 4;
        Sleep(holdMs);
        if (die) ::raise(SIGKILL);
        return 0;
    });
}

void WaitFor(const std::wstring& marker) {
    for (int i = 0; i < 2000 && !plat::PathExists(marker); ++i) Sleep(5);
    ASSERT_TRUE(plat::PathExists(marker));
}

TEST_F(FileLockTest, TakesAndReleasesTheLockFile) {
    const std::wstring path = NewFolder() + L"/disk0000000001.Nox.idx";
    {
        CFileLock lock(path);
        EXPECT_TRUE(lock.HasWritePermission());
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_EQ(path + L".lck", lock.LockPath());
        EXPECT_TRUE(plat::PathExists(path + L".lck"));
        EXPECT_FALSE(plat::PathExists(path + L".acc")) << "the probe is deleted at once";
        EXPECT_EQ(0u, lock.Waits());
    }
    EXPECT_FALSE(plat::PathExists(path + L".lck"));
}

TEST_F(FileLockTest, SecondProcessGetsTheLockAfterTheFirstReleases) {
    const std::wstring folder = NewFolder();
    const std::wstring path = folder + L"/x.idx", marker = folder + L"/held";
    const pid_t child = Holder(path, marker, 400, false);
    WaitFor(marker);
    const ULONGLONG start = GetTickCount64();
    CFileLock lock(path);
    EXPECT_TRUE(lock.IsUsable());
    EXPECT_GT(lock.Waits(), 0u) << "the lock was held when the constructor began";
    EXPECT_GE(GetTickCount64() - start, 200u);
    EXPECT_EQ(0, nox_test::WaitChild(child));
}

TEST_F(FileLockTest, SecondProcessGetsTheLockAfterTheFirstDies) {
    const std::wstring folder = NewFolder();
    const std::wstring path = folder + L"/x.idx", marker = folder + L"/held";
    const pid_t child = Holder(path, marker, 300, true);
    WaitFor(marker);
    CFileLock lock(path);
    EXPECT_TRUE(lock.IsUsable());
    EXPECT_GT(lock.Waits(), 0u);
    EXPECT_EQ(128 + SIGKILL, nox_test::WaitChild(child));
    EXPECT_TRUE(plat::PathExists(path + L".lck")) << "the dead holder's file is reused";
}

TEST_F(FileLockTest, GivesUpAfterThreeHundredAttempts) {
    const std::wstring folder = NewFolder();
    const std::wstring path = folder + L"/x.idx", marker = folder + L"/held";
    CFileLock::SetWaitForTesting(1);
    const pid_t child = Holder(path, marker, 3000, false);
    WaitFor(marker);
    {
        CFileLock lock(path);
        EXPECT_TRUE(lock.HasWritePermission());
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_EQ(300u, lock.Waits());
    }
    EXPECT_TRUE(plat::PathExists(path + L".lck")) << "an object that never got the lock deletes nothing";
    EXPECT_EQ(0, nox_test::WaitChild(child));
}

TEST_F(FileLockTest, AFolderThatCannotBeWrittenSetsNeitherFlag) {
    const std::wstring path = NewFolder() + L"/missing/x.idx";
    CFileLock lock(path);
    EXPECT_FALSE(lock.HasWritePermission()) << "the probe fails in a folder that does not exist";
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_EQ(0u, lock.Waits());
    EXPECT_FALSE(plat::PathExists(path + L".lck"));
}

TEST_F(FileLockTest, OtherErrorsEndTheAttemptsAtOnce) {
    const std::wstring path = NewFolder() + L"/x.idx";
    nox_test::FaultFs faults;
    nox_test::ScopedFs installed(faults);
    faults.FailFrom(1, ERROR_GEN_FAILURE, L".lck");
    CFileLock lock(path);
    EXPECT_TRUE(lock.HasWritePermission());
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_EQ(0u, lock.Waits()) << "no wait and no second attempt";
    EXPECT_EQ(1u, faults.FaultsInjected());
}

TEST_F(FileLockTest, ThreadsOfOneProcessExcludeEachOther) {
    const std::wstring path = NewFolder() + L"/x.idx";
    std::atomic<int> inside{0}, maxInside{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                CFileLock lock(path);
                ASSERT_TRUE(lock.IsUsable());
                const int now = ++inside;
                maxInside = std::max(maxInside.load(), now);
                Sleep(2);
                --inside;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(1, maxInside.load());
}

}  // namespace
