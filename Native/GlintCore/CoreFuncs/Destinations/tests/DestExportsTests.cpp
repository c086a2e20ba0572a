// The destination exports for jobs: device creation, access and write checks
// (local and on a share), preparing a destination and its chain, dropping the
// chain's connections, and the node information.
#include <gtest/gtest.h>

#include <cstdio>

#include "ChainTestSupport.h"
#include "Destinations/DestExports.h"
#include "Destinations/NetConnections.h"
#include "Errors.h"
#include "FaultFs.h"

using namespace dest_test;

namespace {

std::vector<std::wstring> Entries(const std::wstring& folder) {
    std::vector<plat::DirEntry> list;
    (void)plat::Fs().List(folder, &list);  // a missing folder lists nothing
    std::vector<std::wstring> names;
    for (const auto& e : list) names.push_back(e.name);
    return names;
}

bool IsConnected(const std::wstring& folder) {
    std::vector<NET_CONNECTION_ENTRY> list;
    if (QxGetCurrentConnections(list) != 0) return false;
    for (const auto& c : list)
        if (plat::EqualsNoCase(NetRemoteNameOfFolder(plat::FromU16Field(c.remoteName, 260)),
                               NetRemoteNameOfFolder(folder)))
            return true;
    return false;
}

class DestExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearChainList();
        previousWait_ = SetNetWaitFunction([](DWORD) {});  // connection retries do not sleep here
        shareHost_ = nox_test::MakeTempFolder("share");
        plat::PathMap::SetShare(L"srv", L"bk", shareHost_);
    }
    void TearDown() override {
        for (const wchar_t* f : {L"\\\\srv\\bk\\A", L"\\\\srv\\bk\\B", L"\\\\srv\\bk\\W"})
            QxDisconnectRemoteSource(f, TRUE, nullptr);
        plat::PathMap::RemoveShare(L"srv", L"bk");
        ClearChainList();
        SetNetWaitFunction(previousWait_);
    }
    NetWaitFunction previousWait_ = nullptr;
    TestDrive drive_;
    std::string shareHost_;
};

TEST_F(DestExportsTest, CreateDeviceObject) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), CreateIQorGlintDev(nullptr));
    IQorGlintDev* dev = nullptr;
    ASSERT_EQ(0u, CreateIQorGlintDev(&dev));
    ASSERT_NE(nullptr, dev);
    const std::wstring f = drive_.Folder(L"X");
    NET_CONN_INFO r = Rec(f);
    EXPECT_EQ(0u, QxUpdateBackupDevSig(&r, nullptr, 0));
    EXPECT_TRUE(dev->IsBackupDev(f.c_str()));
    dev->Release();
}

TEST_F(DestExportsTest, AccessCheckWithoutWriteCreatesNothing) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxCheckDestAccess(nullptr, 1));
    const std::wstring f = drive_.Folder(L"Check");
    NET_CONN_INFO r = Rec(f);
    EXPECT_EQ(0u, QxCheckDestAccess(&r, 0));
    EXPECT_TRUE(Entries(f).empty());
    NET_CONN_INFO missing = Rec(drive_.Root() + L"Missing");
    EXPECT_NE(0u, QxCheckDestAccess(&missing, 0));
}

TEST_F(DestExportsTest, WriteTestNeverTouchesTheUsersFiles) {
    const std::wstring f = drive_.Folder(L"Check");
    // Files of the user that happen to carry the names the checks once used.
    const std::wstring user1 = f + L"\\testfileaccess.txt";
    const std::wstring user2 = f + L"\\testWrite{569C72F7-E385-4c25-BC01-29A8126F5B44}.txt";
    ASSERT_EQ(0u, plat::WriteFileAtomic(user1, "mine"));
    ASSERT_EQ(0u, plat::WriteFileAtomic(user2, "mine too"));
    NET_CONN_INFO r = Rec(f);
    EXPECT_EQ(0u, QxCheckDestAccess(&r, 1));
    std::wstring failed;
    EXPECT_EQ(0u, QxInitBackupDestForBackendEx(&r, failed, 1, 0));
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(user1, &bytes));
    EXPECT_EQ("mine", bytes);
    ASSERT_EQ(0u, plat::ReadWholeFile(user2, &bytes));
    EXPECT_EQ("mine too", bytes);
    // Only the user's files and the new signature are there.
    auto names = Entries(f);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::wstring>{L"BackupDev.sig", L"testWrite{569C72F7-E385-4c25-BC01-29A8126F5B44}.txt",
                                         L"testfileaccess.txt"}),
              names);
}

TEST_F(DestExportsTest, FailedWriteTestDropsOnlyAConnectionItMade) {
    const std::wstring share = L"\\\\srv\\bk\\W";
    ASSERT_EQ(0, ::mkdir((shareHost_ + "/W").c_str(), 0755));
    NET_CONN_INFO r = Rec(share);
    nox_test::FaultFs fs;
    fs.FailFrom(1, ERROR_ACCESS_DENIED, L"testfileaccess");
    {
        nox_test::ScopedFs scoped(fs);
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), QxCheckDestAccess(&r, 1));
    }
    EXPECT_FALSE(IsConnected(share));  // made by the check, dropped again

    ASSERT_EQ(0u, QxConnectRemoteSource(nullptr, nullptr, share.c_str()));
    ASSERT_TRUE(IsConnected(share));
    {
        nox_test::ScopedFs scoped(fs);
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), QxCheckDestAccess(&r, 1));
    }
    EXPECT_TRUE(IsConnected(share));  // somebody else's: it stays
    EXPECT_EQ(0u, QxFinishAccessDest(&r));
    EXPECT_FALSE(IsConnected(share));
    EXPECT_EQ(0u, QxFinishAccessDest(nullptr));
}

TEST_F(DestExportsTest, PreparingADestinationGivesItASignatureAndListsTheChain) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              QxInitBackupDestForBackend(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxInitBackupDestForBackend(L"", L"", L"", L""));
    const std::wstring f = drive_.Folder(L"Fresh");
    EXPECT_EQ(0u, QxInitBackupDestForBackend(f.c_str(), L"", nullptr, nullptr));
    CQorGlintDev dev;
    EXPECT_TRUE(dev.IsBackupDev(f.c_str()));
    EXPECT_NE(0u, QxInitBackupDestForBackend((drive_.Root() + L"Missing").c_str(), nullptr, nullptr, nullptr));

    // On a share: connected, and the connection stays for the job.
    ASSERT_EQ(0, ::mkdir((shareHost_ + "/A").c_str(), 0755));
    EXPECT_EQ(0u, QxInitBackupDestForBackend(L"\\\\srv\\bk\\A", L"", L"", L""));
    EXPECT_TRUE(IsConnected(L"\\\\srv\\bk\\A"));
    EXPECT_TRUE(dev.IsBackupDev(L"\\\\srv\\bk\\A"));
}

TEST_F(DestExportsTest, PreparingForAJobReportsTheFolderOutOfReach) {
    const std::wstring a = drive_.Folder(L"A"), b = drive_.Folder(L"B"), c = drive_.Folder(L"C");
    ASSERT_EQ(0u, Link(a));
    ASSERT_EQ(0u, Link(b, a));
    ASSERT_EQ(0u, Link(c, b));
    ASSERT_EQ(0, std::rename((drive_.Host() + "/A").c_str(), (drive_.Host() + "/A-gone").c_str()));
    NET_CONN_INFO r = Rec(c);
    std::wstring failed;
    EXPECT_NE(0u, QxInitBackupDestForBackendEx(&r, failed, 1, 0));  // incremental
    EXPECT_TRUE(plat::EqualsNoCase(a, failed)) << plat::ToUtf8(failed);
    failed.clear();
    EXPECT_EQ(0u, QxInitBackupDestForBackendEx(&r, failed, 0, 0));  // full backup
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxInitBackupDestForBackendEx(nullptr, failed, 0, 0));

    // A folder that cannot be written is named as the failing one.
    nox_test::FaultFs fs;
    fs.FailFrom(1, ERROR_ACCESS_DENIED, L"testWrite");
    nox_test::ScopedFs scoped(fs);
    failed.clear();
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), QxInitBackupDestForBackendEx(&r, failed, 0, 0));
    EXPECT_EQ(c, failed);
}

TEST_F(DestExportsTest, DoneDisconnectsEveryFolderOfTheChain) {
    ASSERT_EQ(0, ::mkdir((shareHost_ + "/A").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((shareHost_ + "/B").c_str(), 0755));
    const std::wstring a = L"\\\\srv\\bk\\A", b = L"\\\\srv\\bk\\B";
    ASSERT_EQ(0u, Link(a));
    ASSERT_EQ(0u, Link(b, a));
    ASSERT_EQ(0u, QxInitBackupDestForBackend(b.c_str(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(IsConnected(a));
    ASSERT_TRUE(IsConnected(b));
    EXPECT_EQ(0u, QxDoneInitBackupDestForBackend(b.c_str()));
    EXPECT_FALSE(IsConnected(a));
    EXPECT_FALSE(IsConnected(b));
    // A destination whose chain cannot be listed still gets its own connection dropped.
    ASSERT_EQ(0u, QxConnectRemoteSource(nullptr, nullptr, L"\\\\srv\\bk\\W"));
    EXPECT_EQ(0u, QxDoneInitBackupDestForBackend(L"\\\\srv\\bk\\W"));
    EXPECT_FALSE(IsConnected(L"\\\\srv\\bk\\W"));
    // Local folders have nothing to drop.
    const std::wstring local = drive_.Folder(L"L");
    ASSERT_EQ(0u, Link(local));
    EXPECT_EQ(0u, QxDoneInitBackupDestForBackend(local.c_str()));
}

TEST_F(DestExportsTest, NodeInformationIsWrittenIntoTheDestination) {
    const std::wstring f = drive_.Folder(L"Node");
    NET_CONN_INFO r = Rec(f);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxUpdateNodeInfo(nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxUpdateLocalNodeInfo(nullptr));
    NOX_NODE_INFO info{};
    info.nodeKind = 2;
    plat::ToU16Field(L"GUEST", info.computerName, 128);
    plat::ToU16Field(L"esx1", info.physicalHostName, 128);
    ASSERT_EQ(0u, QxUpdateNodeInfo(&r, &info));
    CQorGlintDev dev;
    NOX_NODE_INFO back{};
    ASSERT_EQ(0u, dev.GetNoxNodeInfo(f.c_str(), &back));
    EXPECT_EQ(2u, back.nodeKind);
    EXPECT_EQ(L"esx1", plat::FromU16Field(back.physicalHostName, 128));
    ASSERT_EQ(0u, QxUpdateLocalNodeInfo(&r));
    uint64_t size = 0;
    ASSERT_EQ(0u, plat::GetFileSize64(f + L"\\NodeInfo", &size));
    EXPECT_EQ(516u, size);
}

}  // namespace
