// Destination chains: listing from any member, the registry chain list, walks
// that meet replaced, unreachable, looping or moved folders, tracking with the
// user's candidates, and finding sessions and disk files on a chain.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "BackupInfoDbXml.h"
#include "ChainTestSupport.h"
#include "CoreFuncsRecords.h"
#include "Destinations/DestChain.h"
#include "Errors.h"
#include "HostServices/DriveTypes.h"
#include "Module.h"
#include "Volumes.h"

using namespace dest_test;

namespace {

class DestChainTest : public ::testing::Test {
protected:
    void SetUp() override { ClearChainList(); }
    void TearDown() override { ClearChainList(); }

    // A, B and C linked one after the other.
    void LinkThree() {
        a_ = drive_.Folder(L"A");
        b_ = drive_.Folder(L"B");
        c_ = drive_.Folder(L"C");
        ASSERT_EQ(0u, Link(a_));
        ASSERT_EQ(0u, Link(b_, a_));
        ASSERT_EQ(0u, Link(c_, b_));
    }
    std::vector<std::wstring> Three() const { return {WithSlash(a_), WithSlash(b_), WithSlash(c_)}; }
    // Takes a folder away from where its links point.
    void Hide(const std::wstring& name, const std::wstring& newName) {
        ASSERT_EQ(0, std::rename((drive_.Host() + "/" + plat::ToUtf8(name)).c_str(),
                                 (drive_.Host() + "/" + plat::ToUtf8(newName)).c_str()));
    }

    TestDrive drive_;
    std::wstring a_, b_, c_;
};

TEST_F(DestChainTest, LinkedFoldersListOldestFirstFromAnyMember) {
    LinkThree();
    for (const std::wstring& start : {a_, b_, c_, WithSlash(b_)}) {
        SCOPED_TRACE(plat::ToUtf8(start));
        DWORD rc = 1;
        EXPECT_EQ(Three(), Listed(&CQorGlintDev::GetAllBackupDestinations, start, &rc));
        EXPECT_EQ(0u, rc);
        EXPECT_EQ(Three(), Listed(&CQorGlintDev::GetAllBackupDestinationsEx, start, &rc));
        EXPECT_EQ(0u, rc);
        CQorGlintDev dev;
        std::vector<std::wstring> folders;
        std::wstring failed;
        EXPECT_EQ(0u, dev.CheckAvailableBackupDestinations(start.c_str(), folders, failed));
        EXPECT_EQ(Three(), folders);
    }
}

TEST_F(DestChainTest, SingleFolderAndBadStarts) {
    const std::wstring a = drive_.Folder(L"Alone");
    ASSERT_EQ(0u, Link(a));
    EXPECT_EQ(std::vector<std::wstring>{WithSlash(a)}, Listed(&CQorGlintDev::GetAllBackupDestinations, a));

    DWORD rc = 0;
    EXPECT_TRUE(Listed(&CQorGlintDev::GetAllBackupDestinations, drive_.Root() + L"Missing", &rc).empty());
    EXPECT_NE(0u, rc);
    const std::wstring plain = drive_.Folder(L"NoSignature");
    EXPECT_TRUE(Listed(&CQorGlintDev::GetAllBackupDestinations, plain, &rc).empty());
    EXPECT_NE(0u, rc);
    EXPECT_TRUE(Listed(&CQorGlintDev::GetAllBackupDestinations, L"", &rc).empty());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), rc);
}

TEST_F(DestChainTest, ReplacedPredecessorEndsTheWalkWithoutError) {
    LinkThree();
    // A is made a destination anew: same path, another destination GUID.
    CQorGlintDev dev;
    ASSERT_EQ(0u, dev.DeleteBackupDevSig(a_.c_str()));
    ASSERT_EQ(0u, Link(a_));
    ExpectWalk(&CQorGlintDev::GetAllBackupDestinations, c_, {b_, c_});
}

TEST_F(DestChainTest, UnreachablePredecessorFailsUntilAFullBackupIsSeen) {
    LinkThree();
    Hide(L"A", L"A-away");
    DWORD rc = 0;
    EXPECT_TRUE(Listed(&CQorGlintDev::GetAllBackupDestinations, c_, &rc).empty());
    EXPECT_NE(0u, rc);
    // The listing without the full-backup rule stops quietly.
    ExpectWalk(&CQorGlintDev::GetAllBackupDestinationsEx, c_, {b_, c_});
    {
        CQorGlintDev dev;
        std::vector<std::wstring> folders;
        std::wstring failed;
        EXPECT_NE(0u, dev.CheckAvailableBackupDestinations(c_.c_str(), folders, failed));
        EXPECT_TRUE(plat::EqualsNoCase(a_, failed)) << plat::ToUtf8(failed);
    }
    // An incremental backup in B does not help; a full one does.
    AddSession(b_, 1, L"Incremental");
    EXPECT_TRUE(Listed(&CQorGlintDev::GetAllBackupDestinations, c_, &rc).empty());
    AddSession(b_, 2, L"Full");
    ExpectWalk(&CQorGlintDev::GetAllBackupDestinations, c_, {b_, c_});
}

TEST_F(DestChainTest, UnreachableSuccessorEndsTheListWithSuccess) {
    LinkThree();
    Hide(L"C", L"C-away");
    ExpectWalk(&CQorGlintDev::GetAllBackupDestinations, a_, {a_, b_});
}

TEST_F(DestChainTest, LinksThatLoopDoNotWalkForEver) {
    LinkThree();
    // A's Prev link made to point at C (C's GUID): C -> B -> A -> C ...
    CQorGlintDev dev;
    NET_CONN_INFO rc = Rec(c_);
    DevEntryPtr entry;
    ASSERT_EQ(0u, dev.GetBackupDestEntry(&rc, &entry));
    entry->linkedDestGuid = DestGuidOf(c_);
    ASSERT_EQ(0u, dev.WriteFileEntryEx(DevSigPathOf(a_), entry.get(), TRUE));
    DWORD result = 1;
    const auto folders = Listed(&CQorGlintDev::GetAllBackupDestinations, c_, &result);
    EXPECT_EQ(0u, result);
    EXPECT_EQ(Three(), folders);
}

TEST_F(DestChainTest, RegistryListServesOnlyItsOwnMembers) {
    LinkThree();
    {
        CQorGlintDev dev;
        std::vector<NET_CONN_INFO> chain;
        NET_CONN_INFO missing, current = Rec(c_);
        DWORD driveType = 0;
        ASSERT_EQ(0u, dev.TrackAllBackupDestinations(&current, {}, chain, &missing, &driveType));
        ASSERT_EQ(3u, chain.size());
        std::vector<NET_CONN_INFO> stored;
        ASSERT_EQ(0u, dev.GetDestFromReg(stored));
        ASSERT_EQ(3u, stored.size());
        EXPECT_TRUE(plat::EqualsNoCase(a_, NetConnField(stored[0].szDestPath)));
        EXPECT_TRUE(plat::EqualsNoCase(c_, NetConnField(stored[2].szDestPath)));
    }
    // A newer folder linked after C: the links now say A, B, C, N; the list
    // recorded before still says A, B, C, and wins for its members.
    const std::wstring n = drive_.Folder(L"N");
    ASSERT_EQ(0u, Link(n, c_));
    const std::vector<std::wstring> fromRegistry = {a_, b_, c_};
    for (const std::wstring& start : {a_, WithSlash(b_), c_}) {
        auto folders = Listed(&CQorGlintDev::GetAllBackupDestinations, start);
        ASSERT_EQ(3u, folders.size());
        for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(plat::EqualsNoCase(fromRegistry[i], folders[i]));
    }
    // N is no member of the list: its own links give the whole chain.
    EXPECT_EQ((std::vector<std::wstring>{WithSlash(a_), WithSlash(b_), WithSlash(c_), WithSlash(n)}),
              Listed(&CQorGlintDev::GetAllBackupDestinations, n));
    // Another destination of the machine is walked through its own links.
    const std::wstring d = drive_.Folder(L"D");
    const std::wstring e = drive_.Folder(L"E2");
    ASSERT_EQ(0u, Link(d));
    ASSERT_EQ(0u, Link(e, d));
    EXPECT_EQ((std::vector<std::wstring>{WithSlash(d), WithSlash(e)}),
              Listed(&CQorGlintDev::GetAllBackupDestinations, e));
    // A folder at a listed path that is another destination now is not a member.
    CQorGlintDev dev;
    ASSERT_EQ(0u, dev.DeleteBackupDevSig(a_.c_str()));
    ASSERT_EQ(0u, Link(a_));
    EXPECT_EQ(std::vector<std::wstring>{WithSlash(a_)}, Listed(&CQorGlintDev::GetAllBackupDestinations, a_));
}

TEST_F(DestChainTest, RegistryListIsReplacedWhole) {
    CQorGlintDev dev;
    std::vector<NET_CONN_INFO> four = {Rec(L"E:\\1"), Rec(L"E:\\2"), Rec(L"E:\\3"), Rec(L"E:\\4")};
    ASSERT_EQ(0u, dev.SetDestIntoReg(four));
    std::vector<NET_CONN_INFO> two = {Rec(L"E:\\x"), Rec(L"E:\\y")};
    ASSERT_EQ(0u, dev.SetDestIntoReg(two));
    std::vector<NET_CONN_INFO> stored;
    ASSERT_EQ(0u, dev.GetDestFromReg(stored));
    ASSERT_EQ(2u, stored.size());
    EXPECT_EQ(L"E:\\y", NetConnField(stored[1].szDestPath));
    plat::RegKey key;
    ASSERT_EQ(0, key.Open(HKEY_LOCAL_MACHINE, kDestChainRegKey, KEY_READ));
    std::wstring left;
    EXPECT_NE(0, plat::RegGetString(key.get(), L"Path3", &left));
    // An empty chain writes nothing.
    ASSERT_EQ(0u, dev.SetDestIntoReg({}));
    ASSERT_EQ(0u, dev.GetDestFromReg(stored));
    EXPECT_EQ(2u, stored.size());
}

TEST_F(DestChainTest, RegistryListReadingRejectsBadValues) {
    plat::RegKey key;
    ASSERT_EQ(0, key.Create(HKEY_LOCAL_MACHINE, kDestChainRegKey));
    ASSERT_EQ(0, plat::RegSetDword(key.get(), L"number", 0));
    CQorGlintDev dev;
    std::vector<NET_CONN_INFO> stored;
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), dev.GetDestFromReg(stored));
    ASSERT_EQ(0, plat::RegSetDword(key.get(), L"number", 2));
    ASSERT_EQ(0, plat::RegSetString(key.get(), L"Path0", L"E:\\ok"));
    EXPECT_NE(0u, dev.GetDestFromReg(stored));  // Path1 is missing
    EXPECT_TRUE(stored.empty());
    ASSERT_EQ(0, plat::RegSetString(key.get(), L"Path1", std::wstring(300, L'x')));
    EXPECT_NE(0u, dev.GetDestFromReg(stored));  // longer than a record's field
    EXPECT_TRUE(stored.empty());
}

TEST_F(DestChainTest, TrackingAsksForAMovedPredecessorAndGoesOnWithTheCandidate) {
    LinkThree();
    Hide(L"A", L"Moved");
    const std::wstring moved = drive_.Root() + L"Moved";
    CQorGlintDev dev;
    std::vector<NET_CONN_INFO> chain;
    NET_CONN_INFO missing, current = Rec(c_);
    DWORD driveType = 99;
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND),
              dev.TrackAllBackupDestinations(&current, {Rec(drive_.Root() + L"Nowhere")}, chain, &missing, &driveType));
    EXPECT_TRUE(plat::EqualsNoCase(a_, NetConnField(missing.szDestPath)));
    EXPECT_EQ(QxGetPathDriveType(moved.c_str()), driveType);
    ASSERT_EQ(2u, chain.size());
    std::vector<NET_CONN_INFO> stored;
    EXPECT_NE(0u, dev.GetDestFromReg(stored));  // nothing recorded yet

    // Again with the folder's new place among the candidates.
    EXPECT_EQ(0u, dev.TrackAllBackupDestinations(&current, {Rec(moved)}, chain, &missing, &driveType));
    ASSERT_EQ(3u, chain.size());
    EXPECT_EQ(moved, NetConnField(chain[0].szDestPath));
    ASSERT_EQ(0u, dev.GetDestFromReg(stored));
    ASSERT_EQ(3u, stored.size());
    EXPECT_EQ(moved, NetConnField(stored[0].szDestPath));
}

TEST_F(DestChainTest, TrackingStopsAtAFullBackup) {
    LinkThree();
    Hide(L"A", L"Gone");
    AddSession(b_, 1, L"Full");
    CQorGlintDev dev;
    std::vector<NET_CONN_INFO> chain;
    NET_CONN_INFO missing, current = Rec(c_);
    DWORD driveType = 0;
    EXPECT_EQ(0u, dev.TrackAllBackupDestinations(&current, {}, chain, &missing, &driveType));
    EXPECT_EQ(2u, chain.size());
}

TEST_F(DestChainTest, FullBackupTestReadsTheFolderSessions) {
    const std::wstring f = drive_.Folder(L"F");
    CQorGlintDev dev;
    SetLastError(0);
    EXPECT_FALSE(dev.CheckDestContainFullBackupEx(f));
    EXPECT_NE(0u, GetLastError());  // no Index folder at all
    AddSession(f, 1, L"Incremental");
    EXPECT_FALSE(dev.CheckDestContainFullBackupEx(f));
    AddSession(f, 2, L"full");
    EXPECT_TRUE(dev.CheckDestContainFullBackupEx(f));
}

// ---- Sessions and disk files on a chain --------------------------------------------------

TEST_F(DestChainTest, MissingDiskFileIsFoundInAnotherFolderOfTheChain) {
    LinkThree();
    AddSession(a_, 3, L"Full", L"disk0000000001.Nox");
    AddSession(c_, 4, L"Incremental", L"disk0000000001.Nox");
    const std::wstring current = c_ + L"\\VStore\\S0000000004\\disk0000000001.Nox";
    const std::wstring wanted = L"Z:\\Old\\VStore\\S0000000003\\disk0000000001.Nox";
    const std::wstring expected = a_ + L"\\VStore\\S0000000003\\disk0000000001.Nox";

    CQorGlintDev dev;
    std::wstring found;
    EXPECT_EQ(0u, dev.FindVhdFile(current.c_str(), wanted.c_str(), found));
    EXPECT_EQ(expected, found);

    wchar_t buffer[MAX_PATH];
    EXPECT_EQ(0u, QxGetVhdPath(current.c_str(), wanted.c_str(), buffer, MAX_PATH));
    EXPECT_EQ(expected, std::wstring(buffer));
    // Looked up by name in the installed library, as the session store finds it.
    // Kept loaded for the rest of the process, as the session store keeps it.
    static plat::Library& library = *new plat::Library;
    ASSERT_EQ(0u, library.Load(plat::FromUtf8(nox_test::ProgramFolder()) + L"/libCoreFuncs.so"));
    using Finder = decltype(&QxGetVhdPath);
    const auto byName = reinterpret_cast<Finder>(library.GetProc("QxGetVhdPath"));
    ASSERT_NE(nullptr, byName);
    std::fill(std::begin(buffer), std::end(buffer), L'\0');
    EXPECT_EQ(0u, byName(current.c_str(), wanted.c_str(), buffer, MAX_PATH));
    EXPECT_EQ(expected, std::wstring(buffer));
    // Too small a buffer: reported, nothing written.
    wchar_t small[8] = L"keep";
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), QxGetVhdPath(current.c_str(), wanted.c_str(), small, 8));
    EXPECT_EQ(std::wstring(L"keep"), std::wstring(small));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxGetVhdPath(L"", wanted.c_str(), buffer, MAX_PATH));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxGetVhdPath(current.c_str(), wanted.c_str(), nullptr, 0));
    // A session no folder holds, and a file its session folder lacks.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND),
              QxGetVhdPath(current.c_str(), L"Z:\\Old\\VStore\\S0000000009\\disk0000000001.Nox", buffer, MAX_PATH));
    EXPECT_NE(0u, QxGetVhdPath(current.c_str(), L"Z:\\Old\\VStore\\S0000000003\\other.Nox", buffer, MAX_PATH));
    // A current file outside any destination.
    const std::wstring outside = drive_.Folder(L"Plain") + L"\\x.Nox";
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), QxGetVhdPath(outside.c_str(), wanted.c_str(), buffer, MAX_PATH));
}

TEST_F(DestChainTest, IndexTextThatLeavesTheDestinationIsNotFollowed) {
    LinkThree();
    // Session 5's index in A points outside A; session 6's names a folder of A
    // with a leading separator, as some writers store it.
    const std::wstring outside = drive_.Folder(L"Outside\\VStore\\S0000000005");
    ASSERT_EQ(0u, plat::WriteFileAtomic(plat::JoinPath(outside, L"disk.Nox"), "x"));
    WriteIndexText(a_, 5, L"..\\Outside\\VStore\\S0000000005");
    WriteIndexText(a_, 6, L"\\VStore\\S0000000006");
    ASSERT_EQ(0u, plat::CreateDirectoryTree(a_ + L"\\VStore\\S0000000006"));
    ASSERT_EQ(0u, plat::WriteFileAtomic(a_ + L"\\VStore\\S0000000006\\disk.Nox", "x"));
    CQorGlintDev dev;
    std::wstring path;
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), dev.GetSessPath(Three(), 5, path));
    EXPECT_EQ(0u, dev.GetSessPath(Three(), 6, path));
    EXPECT_EQ(WithSlash(a_) + L"\\VStore\\S0000000006", path);
    std::wstring found;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              dev.FindVhdFile((c_ + L"\\x.Nox").c_str(), L"Z:\\VStore\\S0000000005\\", found));
}

// ---- The newest session through the session store --------------------------------------

TEST_F(DestChainTest, LargestSessionIsTheNewestThatHasAnIndexFile) {
    const std::wstring f = drive_.Folder(L"Largest");
    AddSession(f, 1, L"Full");
    AddSession(f, 2, L"Incremental");
    dest_test::FakeStore store;
    store.numbers = {2, 1, 7};  // 7 has no index file
    IUIBlockStore* previous = SetBlockStoreEntryForTesting(&store);
    CQorGlintDev dev;
    std::wstring path;
    EXPECT_EQ(0u, dev.GetLargestBackupSessPath(WithSlash(f), path));
    EXPECT_EQ(f + L"\\VStore\\S0000000002", path);
    EXPECT_EQ(0, store.live);  // the device object was released

    store.numbers = {9};
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), dev.GetLargestBackupSessPath(f, path));
    EXPECT_TRUE(path.empty());
    SetBlockStoreEntryForTesting(previous);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), dev.GetLargestBackupSessPath(L"", path));
}

TEST_F(DestChainTest, LargestSessionOfAFolderWithoutSessions) {
    // The real session store lists nothing for a folder without index files.
    const std::wstring f = drive_.Folder(L"NoSessions");
    CQorGlintDev dev;
    std::wstring path = L"stale";
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), dev.GetLargestBackupSessPath(f, path));
    EXPECT_TRUE(path.empty());
}

// ---- A destination on a removable disk that comes back elsewhere -------------------------

// A made-up host: the system disk (fixed) and removable USB sticks whose
// mount table can be changed, as when a stick is plugged into another port.
class RemovableHost {
public:
    RemovableHost() : root_(nox_test::MakeTempFolder("removable")) {
        const std::string sys = root_ + "/sys";
        const std::string pci = sys + "/devices/pci0000:00";
        Disk(pci + "/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sda1", "0", "8:1");
        Disk(pci + "/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc", "sdc1", "1", "8:33");
        Disk(pci + "/0000:00:14.0/usb2/2-3/2-3:1.0/host8/target8:0:0/8:0:0:0/block/sdd", "sdd1", "1", "8:49");
        Dir(root_ + "/stick1");
        Dir(root_ + "/stick2");
        Mount(1);
    }
    ~RemovableHost() { plat::SetVolumeFactsRootsForTesting("", ""); }
    RemovableHost(const RemovableHost&) = delete;
    RemovableHost& operator=(const RemovableHost&) = delete;

    // Mounts the stick as sdc1 on stick1 (1) or as sdd1 on stick2 (2).
    void Mount(int where) {
        std::ofstream t(root_ + "/mounts");
        t << "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";
        if (where == 1) t << "31 22 8:33 / " << root_ << "/stick1 rw - vfat /dev/sdc1 rw\n";
        if (where == 2) t << "32 22 8:49 / " << root_ << "/stick2 rw - vfat /dev/sdd1 rw\n";
        t.close();
        plat::SetVolumeFactsRootsForTesting(root_ + "/mounts", root_ + "/sys");
    }
    std::string Stick(int n) const { return root_ + "/stick" + std::to_string(n); }

private:
    static void Dir(const std::string& path) {
        for (size_t i = 1; i <= path.size(); ++i)
            if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
    }
    void Disk(const std::string& disk, const std::string& partition, const char* removable, const std::string& dev) {
        Dir(disk + "/" + partition);
        std::ofstream(disk + "/removable") << removable << "\n";
        std::ofstream(disk + "/" + partition + "/partition") << "1\n";
        Dir(root_ + "/sys/dev/block");
        (void)::symlink((disk + "/" + partition).c_str(), (root_ + "/sys/dev/block/" + dev).c_str());
    }
    std::string root_;
};

TEST_F(DestChainTest, RemovableDestinationMovedToAnotherMountIsFoundAndRelinked) {
    RemovableHost host;
    plat::PathMap::SetDrive(L'R', host.Stick(1));
    const std::wstring a = drive_.Folder(L"A");
    const std::wstring c = drive_.Folder(L"C");
    const std::wstring r = L"R:\\dest";
    ASSERT_EQ(0u, plat::CreateDirectoryTree(r));
    ASSERT_EQ(0u, Link(a));
    ASSERT_EQ(0u, Link(r, a));
    ASSERT_EQ(0u, Link(c, r));
    {
        CQorGlintDev dev;
        NET_CONN_INFO prev = Rec(L"");
        ASSERT_EQ(0u, dev.GetNetConnFromDest(c, &prev, TRUE));
        ASSERT_EQ(0, std::wstring(prev.szDestPath).compare(0, 11, L"\\\\?\\Volume{")) << plat::ToUtf8(prev.szDestPath);
        ASSERT_EQ(3u, Listed(&CQorGlintDev::GetAllBackupDestinations, c).size());
    }
    // The stick comes back on another port, mounted elsewhere; R: is gone.
    ASSERT_EQ(0, std::rename((host.Stick(1) + "/dest").c_str(), (host.Stick(2) + "/dest").c_str()));
    host.Mount(2);
    plat::PathMap::RemoveDrive(L'R');

    DWORD rc = 1;
    const auto folders = Listed(&CQorGlintDev::GetAllBackupDestinations, c, &rc);
    ASSERT_EQ(0u, rc);
    ASSERT_EQ(3u, folders.size());
    EXPECT_EQ(WithSlash(a), folders[0]);
    EXPECT_EQ(WithSlash(c), folders[2]);
    // The disk's folder, as the drive map names its new volume.
    const std::wstring& moved = folders[1];
    EXPECT_TRUE(plat::IsDirectory(moved)) << plat::ToUtf8(moved);
    const GUID diskGuid = DestGuidOf(moved);
    EXPECT_NE(GUID{}, diskGuid);

    // Both neighbours now point at the disk's new place.
    CQorGlintDev dev;
    NET_CONN_INFO next = Rec(L""), prev = Rec(L"");
    ASSERT_EQ(0u, dev.GetNetConnFromDest(a, &next, FALSE));
    ASSERT_EQ(0u, dev.GetNetConnFromDest(c, &prev, TRUE));
    for (const NET_CONN_INFO* link : {&next, &prev}) {
        const std::wstring stored = NetConnField(link->szDestPath);
        EXPECT_TRUE(plat::IsDirectory(stored)) << plat::ToUtf8(stored);
        EXPECT_EQ(diskGuid, DestGuidOf(stored));
    }
    // A second listing needs no search and gives the same chain.
    EXPECT_EQ(folders, Listed(&CQorGlintDev::GetAllBackupDestinations, a));
}

// ---- The backup information database of one folder --------------------------------------

TEST_F(DestChainTest, BackupInfoDatabaseFilesSessionsByDate) {
    const std::wstring f = drive_.Folder(L"Db");
    AddSession(f, 1, L"Full", L"", L"2024-03-05", L"01:02:03");
    AddSession(f, 2, L"Incremental", L"", L"2024-03-05", L"04:05:06");
    AddSession(f, 3, L"Resync", L"", L"2024-04-01", L"07:08:09");
    WriteIndexText(f, 4, L"..\\..\\etc");  // ignored: leaves the folder
    BackupInfoDb db;
    ASSERT_EQ(0u, QxGetSpecBackupInfoDB(f, db));
    ASSERT_EQ(1u, db.Years.size());
    EXPECT_EQ(2024u, db.Years[0].Year);
    ASSERT_EQ(2u, db.Years[0].Months.size());
    const auto& march = db.Years[0].Months[0];
    EXPECT_EQ(3u, march.Month);
    ASSERT_EQ(1u, march.Days.size());
    ASSERT_EQ(2u, march.Days[0].Items.size());
    EXPECT_EQ(kBackupKindFull, march.Days[0].Items[0].BackupKind);
    EXPECT_EQ(1u, march.Days[0].Items[0].Hour);
    EXPECT_EQ(kBackupKindIncremental, march.Days[0].Items[1].BackupKind);
    EXPECT_EQ(L"VStore\\S0000000002", march.Days[0].Items[1].RelativeSessionPath);
    EXPECT_EQ(kBackupKindResync, db.Years[0].Months[1].Days[0].Items[0].BackupKind);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxGetSpecBackupInfoDB(L"", db));
    EXPECT_NE(0u, QxGetSpecBackupInfoDB(drive_.Folder(L"Empty"), db));
}

}  // namespace
