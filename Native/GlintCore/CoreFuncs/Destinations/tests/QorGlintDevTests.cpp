// The destination device object: preparing folders, access, relinking two
// folders, deleting a signature, former backups and NodeInfo.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "Destinations/QorGlintDev.h"
#include "Destinations/tests/SigTestSupport.h"
#include "Errors.h"
#include "Files.h"
#include "HostFacts/HostFacts.h"
#include "SystemInfo.h"
#include "TestSupport.h"
#include "Text.h"

using namespace sig_test;

namespace {

class QorGlintDevTest : public sig_test::SigHostTest {
protected:
    GUID DestGuid(const std::string& folder) { return sig_test::SigHeaderOf(folder).destGuid; }
};

TEST_F(QorGlintDevTest, InterfaceSlotsReachTheObject) {
    IQorGlintDev* dev = new CQorGlintDev();
    const std::string folder = Folder("iface");
    const NET_CONN_INFO r = Rec(W(folder));
    EXPECT_EQ(0u, dev->InitBackupDev(&r, nullptr, 1));
    EXPECT_TRUE(dev->IsBackupDev(W(folder).c_str()));
    EXPECT_TRUE(dev->IsBackupDest(&r));
    EXPECT_EQ(0u, dev->TryToAccess(&r));
    EXPECT_FALSE(dev->CheckDestInChain(W(folder).c_str(), TRUE));
    dev->Release();  // deletes through the virtual destructor (ASan checks it)
}

TEST_F(QorGlintDevTest, AFormerRecordWithAnEmptyPathIsNoFormerRecord) {
    const std::string folder = root_ + "/made/on/demand";
    CQorGlintDev dev;
    const NET_CONN_INFO cur = Rec(W(folder)), former = Rec(L"");
    ASSERT_EQ(0u, dev.InitBackupDev(&cur, &former, 1));
    EXPECT_EQ(40u, ReadHost(folder + "/BackupDev.sig").size());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), dev.InitBackupDev(nullptr, nullptr, 0));
}

TEST_F(QorGlintDevTest, AccessOfLocalFolders) {
    CQorGlintDev dev;
    const NET_CONN_INFO here = Rec(W(Folder("here"))), missing = Rec(W(root_ + "/missing"));
    EXPECT_EQ(0u, dev.TryToAccess(&here));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), dev.TryToAccess(&missing));
    SetLastError(0);
    EXPECT_FALSE(dev.IsBackupDest(&missing));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_FALSE(dev.IsBackupDest(&here)) << "reachable, but no signature";
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(QorGlintDevTest, FormerBackupsAreReportedAndActivityIsWrittenForJobs) {
    const std::string folder = Folder("former");
    RemovableHost::Dir(folder + "/Index");
    CQorGlintDev dev;
    EXPECT_TRUE(dev.CheckDestContainBackup(W(folder).c_str()));
    EXPECT_TRUE(dev.CheckDestContainBackup((W(folder) + L"/").c_str()));
    EXPECT_FALSE(dev.CheckDestContainBackup(W(Folder("empty")).c_str()));
    const NET_CONN_INFO r = Rec(W(folder));
    ASSERT_EQ(0u, dev.InitBackupDev(&r, nullptr, 1));
    EXPECT_TRUE(sig_test::LogsContain(L"already contains former backup"));
    const std::string activity = ReadHost(nox_test::TestDataRoot() + "/Logs/Activity.log");
    const std::wstring text = plat::FromUtf16LeBytes(activity.data(), activity.size() & ~size_t(1));
    EXPECT_NE(std::wstring::npos, text.find(L"7186")) << "activity message for former backups";
}

TEST_F(QorGlintDevTest, UpdateBackupDestRewritesBothLinksKeepingTheirGuids) {
    const std::string a = Folder("A"), b = Folder("B");
    CQorGlintDev dev;
    const NET_CONN_INFO ra = Rec(W(a)), rb = Rec(W(b));
    ASSERT_EQ(0u, dev.InitBackupDev(&rb, nullptr, 1));
    ASSERT_EQ(0u, dev.InitBackupDev(&ra, &rb, 1));  // A's Prev is B, B's Next is A
    // New credentials for both: A's Prev entry and B's Next entry are rewritten.
    const NET_CONN_INFO ra2 = Rec(W(a), L"", L"ua", L"pa"), rb2 = Rec(W(b), L"", L"ub", L"pb");
    ASSERT_EQ(0u, dev.UpdateBackupDest(&ra2, &rb2, TRUE));
    NET_CONN_INFO link = Rec(L"");
    ASSERT_EQ(0u, dev.GetNetConnFromDest(W(a), &link, TRUE));
    EXPECT_EQ(L"pb", NetConnField(link.szPassword));
    link = Rec(L"");
    ASSERT_EQ(0u, dev.GetNetConnFromDestWrap((W(b) + L"\\").c_str(), &link, FALSE));
    EXPECT_EQ(L"pa", NetConnField(link.szPassword));
    DevEntryPtr e;
    ASSERT_EQ(0u, dev.ReadFileEntryEx(DevSigPathOf(W(a)), &e, TRUE));
    EXPECT_EQ(DestGuid(b), e->linkedDestGuid);
    ASSERT_EQ(0u, dev.ReadFileEntryEx(DevSigPathOf(W(b)), &e, FALSE));
    EXPECT_EQ(DestGuid(a), e->linkedDestGuid);
    // A link that is not there cannot be rewritten.
    EXPECT_NE(0u, dev.UpdateBackupDest(&ra2, &rb2, FALSE));

    // The record stays untouched when the link is missing.
    link = Rec(L"untouched");
    EXPECT_EQ(0u, dev.GetNetConnFromDest(W(a), &link, FALSE));
    EXPECT_EQ(L"untouched", NetConnField(link.szDestPath));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), dev.GetNetConnFromDest(L"", &link, FALSE));
    const std::string other = Folder("other");
    WriteHost(other + "/BackupDev.sig", std::string(40, '\x01'));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), dev.GetNetConnFromDest(W(other), &link, FALSE));
}

TEST_F(QorGlintDevTest, UpdateExistWithoutNeighboursWritesNothing) {
    const std::string a = Folder("alone");
    CQorGlintDev dev;
    const NET_CONN_INFO ra = Rec(W(a));
    ASSERT_EQ(0u, dev.InitBackupDev(&ra, nullptr, 1));
    const std::string before = ReadHost(a + "/BackupDev.sig");
    EXPECT_EQ(0u, dev.UpdateExistBackupDestination(&ra));
    EXPECT_EQ(before, ReadHost(a + "/BackupDev.sig"));
    const NET_CONN_INFO plain = Rec(W(Folder("plain")));
    EXPECT_NE(0u, dev.UpdateExistBackupDestination(&plain)) << "not a destination";
}

TEST_F(QorGlintDevTest, DeleteBackupDevSig) {
    const std::string a = Folder("del");
    CQorGlintDev dev;
    EXPECT_EQ(0u, dev.DeleteBackupDevSig(W(a).c_str())) << "nothing to delete";
    const NET_CONN_INFO ra = Rec(W(a));
    ASSERT_EQ(0u, dev.InitBackupDev(&ra, nullptr, 1));
    EXPECT_EQ(0u, dev.DeleteBackupDevSig((W(a) + L"/").c_str()));
    EXPECT_FALSE(plat::PathExists(DevSigPathOf(W(a))));
    EXPECT_FALSE(dev.IsBackupDev(W(a).c_str()));
}

TEST_F(QorGlintDevTest, NodeInfoRoundTrip) {
    const std::string a = Folder("node");
    CQorGlintDev dev;
    ASSERT_EQ(0u, dev.SaveNoxNodeInfo(W(a).c_str()));
    const std::string bytes = ReadHost(a + "/NodeInfo");
    ASSERT_EQ(516u, bytes.size());
    NOX_NODE_INFO info;
    ASSERT_EQ(0u, dev.GetNoxNodeInfo(W(a).c_str(), &info));
    const uint32_t kind = IsHyperVGuest() ? 1 : IsVMWareVM() ? 2 : 0;
    EXPECT_EQ(kind, info.nodeKind);
    EXPECT_EQ(plat::GetComputerName().substr(0, 127), plat::FromU16Field(info.computerName, 128));

    NOX_NODE_INFO mine{};
    mine.nodeKind = 2;
    plat::ToU16Field(L"guest-7", mine.computerName, 128);
    plat::ToU16Field(L"esx-host-1", mine.physicalHostName, 128);
    ASSERT_EQ(0u, dev.UpdateNoxNodeInfo(W(a).c_str(), &mine));
    ASSERT_EQ(0u, dev.GetNoxNodeInfo(W(a).c_str(), &info));
    EXPECT_EQ(0, std::memcmp(&mine, &info, sizeof info));

    // A short file leaves the rest zero; names always end within their fields.
    WriteHost(a + "/NodeInfo", std::string("\x01\x00\x00\x00", 4) + std::string(600, 'A'));
    ASSERT_EQ(0u, dev.GetNoxNodeInfo(W(a).c_str(), &info));
    EXPECT_EQ(127u, plat::FromU16Field(info.computerName, 128).size());
    WriteHost(a + "/NodeInfo", std::string("\x02\x00\x00\x00", 4));
    ASSERT_EQ(0u, dev.GetNoxNodeInfo(W(a).c_str(), &info));
    EXPECT_EQ(2u, info.nodeKind);
    EXPECT_EQ(u'\0', info.computerName[0]);

    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), dev.GetNoxNodeInfo(W(a).c_str(), nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), dev.UpdateNoxNodeInfo(L"", &mine));
    EXPECT_NE(0u, dev.GetNoxNodeInfo(W(root_ + "/none").c_str(), &info));
}

}  // namespace
