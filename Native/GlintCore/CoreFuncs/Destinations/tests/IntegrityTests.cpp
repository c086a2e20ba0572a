// Integrity lock files: what they hold, that they go with the end export, that
// a killed job leaves a stale (unfinished) mark rather than a running one, the
// merge lock over a whole chain, and the restore skip rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "ChainTestSupport.h"
#include "Destinations/Integrity.h"
#include "Errors.h"
#include "Ini.h"

using namespace dest_test;

namespace {

class IntegrityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearChainList();
        root_ = drive_.Folder(L"bk");
    }
    DWORD State(const std::wstring& folder, const wchar_t* name) {
        DWORD state = 99;
        EXPECT_EQ(0u, QxIntegrityLockState(folder.c_str(), name, &state));
        return state;
    }
    TestDrive drive_;
    std::wstring root_;
};

TEST_F(IntegrityTest, BackupLockListsTheSessionAndGoesWithTheEnd) {
    for (const std::wstring& root : {root_, root_ + L"\\"}) {
        SetLastError(77);
        HANDLE lock = QxIntegrateBackupBegin(root.c_str(), 7);
        ASSERT_NE(nullptr, lock);
        EXPECT_EQ(0u, GetLastError());
        const std::wstring file = root_ + L"\\backup.lck";
        EXPECT_EQ(kBackupLockSig, plat::GetPrivateProfileString(L"Header", L"sig", L"", file));
        EXPECT_EQ(root_ + L"\\Index\\S0000000007.idx", plat::GetPrivateProfileString(L"List", L"entry0", L"", file));
        EXPECT_EQ(root_ + L"\\VStore\\S0000000007", plat::GetPrivateProfileString(L"List", L"entry1", L"", file));
        EXPECT_EQ(root_ + L"\\Catalog\\S0000000007", plat::GetPrivateProfileString(L"List", L"entry2", L"", file));
        EXPECT_EQ(L"3", plat::GetPrivateProfileString(L"End", L"ListCount", L"", file));
        EXPECT_EQ(kIntegrityLockHeld, State(root_, kBackupLockFileName));
        QxIntegrateBackupEnd(&lock);
        EXPECT_EQ(nullptr, lock);
        EXPECT_FALSE(plat::PathExists(file));
        EXPECT_EQ(kIntegrityLockAbsent, State(root_, kBackupLockFileName));
    }
    QxIntegrateBackupEnd(nullptr);  // nothing to do
}

TEST_F(IntegrityTest, CatalogLockIsTheSameWithItsOwnFile) {
    HANDLE lock = QxIntegrateCatalogBegin(root_.c_str(), 12);
    ASSERT_NE(nullptr, lock);
    const std::wstring file = root_ + L"\\catalog.lck";
    EXPECT_EQ(root_ + L"\\Catalog\\S0000000012", plat::GetPrivateProfileString(L"List", L"entry2", L"", file));
    EXPECT_FALSE(plat::PathExists(root_ + L"\\backup.lck"));
    QxIntegrateCatalogEnd(&lock);
    EXPECT_FALSE(plat::PathExists(file));
}

TEST_F(IntegrityTest, LeftoverFileIsWrittenOver) {
    const std::wstring file = root_ + L"\\backup.lck";
    ASSERT_EQ(0u, plat::WritePrivateProfileString(L"List", L"entry0", L"old", file));
    ASSERT_EQ(0u, plat::WritePrivateProfileString(L"List", L"entry5", L"beyond", file));
    EXPECT_EQ(kIntegrityLockStale, State(root_, kBackupLockFileName));
    HANDLE lock = QxIntegrateBackupBegin(root_.c_str(), 2);
    ASSERT_NE(nullptr, lock);
    EXPECT_EQ(root_ + L"\\Index\\S0000000002.idx", plat::GetPrivateProfileString(L"List", L"entry0", L"", file));
    EXPECT_EQ(L"beyond", plat::GetPrivateProfileString(L"List", L"entry5", L"", file));
    EXPECT_EQ(kIntegrityLockHeld, State(root_, kBackupLockFileName));
    QxIntegrateBackupEnd(&lock);
    EXPECT_FALSE(plat::PathExists(file));
}

TEST_F(IntegrityTest, KilledJobLeavesAnUnfinishedMarkNotARunningOne) {
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t job = nox_test::RunInChild([&]() -> int {
        ::close(ready[0]);
        HANDLE lock = QxIntegrateBackupBegin(root_.c_str(), 3);
        const char ok = lock ? '1' : '0';
        (void)::write(ready[1], &ok, 1);
        for (;;) ::pause();
    });
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(1, ::read(ready[0], &ok, 1));
    ::close(ready[0]);
    ASSERT_EQ('1', ok);
    EXPECT_EQ(kIntegrityLockHeld, State(root_, kBackupLockFileName));
    ::kill(job, SIGKILL);
    nox_test::WaitChild(job);
    EXPECT_TRUE(plat::PathExists(root_ + L"\\backup.lck"));
    EXPECT_EQ(kIntegrityLockStale, State(root_, kBackupLockFileName));
    // The next job takes over the mark.
    HANDLE lock = QxIntegrateBackupBegin(root_.c_str(), 4);
    ASSERT_NE(nullptr, lock);
    EXPECT_EQ(kIntegrityLockHeld, State(root_, kBackupLockFileName));
    QxIntegrateBackupEnd(&lock);
    EXPECT_EQ(kIntegrityLockAbsent, State(root_, kBackupLockFileName));
}

TEST_F(IntegrityTest, BeginFailuresReturnNoLock) {
    SetLastError(0);
    EXPECT_EQ(nullptr, QxIntegrateBackupBegin(nullptr, 1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(nullptr, QxIntegrateCatalogBegin(L"", 1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(nullptr, QxIntegrateBackupBegin((drive_.Root() + L"Missing\\bk").c_str(), 1));
    EXPECT_NE(0u, GetLastError());
    DWORD state = 0;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxIntegrityLockState(root_.c_str(), L"..\\x", &state));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxIntegrityLockState(root_.c_str(), L"backup.lck", nullptr));
}

TEST_F(IntegrityTest, MergeLocksEveryFolderOfTheChain) {
    const std::wstring a = drive_.Folder(L"A"), b = drive_.Folder(L"B"), c = drive_.Folder(L"C");
    ASSERT_EQ(0u, Link(a));
    ASSERT_EQ(0u, Link(b, a));
    ASSERT_EQ(0u, Link(c, b));
    MERGE_LCK* merge = QxIntegrateMergeBegin(c.c_str());
    ASSERT_NE(nullptr, merge);
    EXPECT_EQ(0u, GetLastError());
    EXPECT_EQ(3u, merge->handles.size());
    for (const std::wstring& f : {a, b, c}) {
        EXPECT_EQ(kMergeLockSig, plat::GetPrivateProfileString(L"Header", L"sig", L"", f + L"\\merge.lck"));
        EXPECT_EQ(kIntegrityLockHeld, State(f, kMergeLockFileName));
    }
    QxIntegrateMergeEnd(&merge, c.c_str());
    EXPECT_EQ(nullptr, merge);
    for (const std::wstring& f : {a, b, c}) EXPECT_FALSE(plat::PathExists(f + L"\\merge.lck"));

    // The end also removes marks whose handles were lost.
    merge = QxIntegrateMergeBegin(c.c_str());
    ASSERT_NE(nullptr, merge);
    ASSERT_EQ(0u, plat::WritePrivateProfileString(L"Header", L"sig", L"x", a + L"\\merge.lck"));
    MERGE_LCK* empty = new MERGE_LCK;
    QxIntegrateMergeEnd(&empty, c.c_str());
    EXPECT_FALSE(plat::PathExists(a + L"\\merge.lck"));
    QxIntegrateMergeEnd(&merge, nullptr);
    MERGE_LCK* none = nullptr;
    QxIntegrateMergeEnd(&none, c.c_str());
    QxIntegrateMergeEnd(nullptr, c.c_str());
    SetLastError(0);
    EXPECT_EQ(nullptr, QxIntegrateMergeBegin(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(IntegrityTest, MergeOnAFolderOutsideAnyChainLocksItAlone) {
    MERGE_LCK* merge = QxIntegrateMergeBegin(root_.c_str());
    ASSERT_NE(nullptr, merge);
    EXPECT_EQ(1u, merge->handles.size());
    QxIntegrateMergeEnd(&merge, root_.c_str());
    EXPECT_FALSE(plat::PathExists(root_ + L"\\merge.lck"));
}

TEST(RestoreSkipRules, OnlyEntriesAtAVolumeRootAreSkipped) {
    const std::wstring vol = L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}";
    struct Case {
        std::wstring path;
        BOOL file, dir;
    } cases[] = {
        {L"C:\\ZQVOLTRC.DAT", TRUE, FALSE},
        {L"D:\\zqvoltrcsnapshot.dat", TRUE, FALSE},
        {L"C:\\System Volume Information", FALSE, TRUE},
        {L"C:\\recycler", FALSE, TRUE},
        {vol + L"\\$RECYCLE.BIN", FALSE, TRUE},
        {vol + L"\\ZQVolTrc.dat", TRUE, FALSE},
        {L"C:\\Users\\System Volume Information", FALSE, FALSE},
        {L"C:\\a\\ZQVolTrc.dat", FALSE, FALSE},
        {L"C:", FALSE, FALSE},
        {L"\\\\srv\\share\\RECYCLER", FALSE, FALSE},
        {L"", FALSE, FALSE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.file, QxIsFileRestoreSkippedWithoutAddingCounter(c.path.c_str())) << plat::ToUtf8(c.path);
        EXPECT_EQ(c.dir, QxIsDirectoryRestoreSkippedWithoutAddingCounter(c.path.c_str())) << plat::ToUtf8(c.path);
    }
    EXPECT_FALSE(QxIsFileRestoreSkippedWithoutAddingCounter(nullptr));
    EXPECT_FALSE(QxIsDirectoryRestoreSkippedWithoutAddingCounter(nullptr));
}

}  // namespace
