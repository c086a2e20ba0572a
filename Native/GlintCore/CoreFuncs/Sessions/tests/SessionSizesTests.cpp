// Session sizes, measured as the file system allocates them and compared with
// du on the same tree, and the sub-session that holds a file path.
#include <gtest/gtest.h>

#include "Errors.h"
#include "FakeVolumes.h"
#include "Files.h"
#include "HostFacts/VolumeMgr.h"
#include "SessFixtures.h"
#include "Sessions/SessionSizes.h"

using namespace sess_fix;

namespace {

class SessionSizesTest : public ::testing::Test {
protected:
    void SetUp() override { a_ = drive_.Folder(L"A"); }

    void WriteFile(const std::wstring& path, size_t bytes) {
        ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::ParentPath(path)));
        ASSERT_EQ(0u, plat::WriteFileAtomic(path, std::string(bytes, 'd')));
    }
    // A large file of which only a little is written.
    void WriteSparse(const std::wstring& path) {
        std::unique_ptr<plat::IFile> f;
        ASSERT_EQ(0u, plat::Fs().Open(path, plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways), &f));
        ASSERT_EQ(0u, f->SetSize(64ull << 20));
        ASSERT_EQ(0u, plat::WriteAll(*f, 1 << 20, std::string(8192, 's').data(), 8192));
        ASSERT_EQ(0u, f->Sync());
    }
    // du's own figure for the files of a tree: the whole tree's usage minus
    // the blocks of its folders themselves.
    static uint64_t DuOfFiles(const std::string& host) {
        const std::string whole = RunForOutput("du -s -B1 '" + host + "' | cut -f1");
        const std::string dirs =
            RunForOutput("find '" + host + "' -type d -printf '%b\\n' | awk '{s+=$1} END {print s*512}'");
        const std::string files =
            RunForOutput("find '" + host + "' -type f -print0 | du -B1 -c --files0-from=- | tail -n1 | cut -f1");
        EXPECT_FALSE(whole.empty());
        const uint64_t fromWhole = std::stoull(whole) - std::stoull(dirs);
        EXPECT_EQ(std::stoull(files), fromWhole);
        return fromWhole;
    }

    Drive drive_;
    std::wstring a_;
};

TEST_F(SessionSizesTest, SizesMatchDu) {
    const std::wstring sess = Join(a_, SessRel(1));
    WriteFile(Join(sess, L"disk1.vhd"), 100000);
    WriteFile(Join(sess, L"BackupInfo.XML"), 700);
    WriteFile(Join(sess, L"empty.bin"), 0);
    WriteFile(Join(sess, L"sub\\deeper\\disk2.vhd"), 5000);
    WriteFile(Join(sess, L"x.vhd\\inner.vhd"), 3000);
    WriteFile(Join(sess, L"x.vhd\\inner.txt"), 3000);
    WriteSparse(Join(sess, L"sparse.vhd"));
    const uint64_t du = DuOfFiles(drive_.HostOf(L"A/VStore/S0000000001"));
    uint64_t size = 0;
    ASSERT_EQ(0u, QxGetFileSize(sess.c_str(), &size));
    EXPECT_EQ(du, size);
    EXPECT_LT(size, 64ull << 20);  // allocated, not logical
    ASSERT_EQ(0u, QxGetFileSize((sess + L"\\").c_str(), &size));
    EXPECT_EQ(du, size);
    ASSERT_EQ(0u, QxGetFileLogicalSize(sess.c_str(), &size, nullptr));
    EXPECT_EQ(du, size);
    // A volume map that the path's volume is not in: measured as given.
    VOL_PATH_MAP map{{L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", {L"S:\\Elsewhere"}}};
    ASSERT_EQ(0u, QxGetFileLogicalSize(sess.c_str(), &size, &map));
    EXPECT_EQ(du, size);

    // One file, and a pattern: matching files, and only subfolders whose names match.
    const std::wstring disk1 = Join(sess, L"disk1.vhd");
    ASSERT_EQ(0u, QxGetFileSize(disk1.c_str(), &size));
    EXPECT_EQ(std::stoull(RunForOutput("du -B1 '" + drive_.HostOf(L"A/VStore/S0000000001/disk1.vhd") + "' | cut -f1")),
              size);
    QxGetSize sizer;
    std::vector<std::wstring> files;
    ASSERT_EQ(0u, sizer.GetFileList(Join(sess, L"*.VHD"), files));
    std::sort(files.begin(), files.end());
    EXPECT_EQ((std::vector<std::wstring>{Join(sess, L"disk1.vhd"), Join(sess, L"sparse.vhd"),
                                         Join(sess, L"x.vhd\\inner.vhd")}),
              files);
}

TEST_F(SessionSizesTest, NothingToMeasureIsAFailure) {
    const std::wstring empty = drive_.Folder(L"A\\Empty");
    ASSERT_EQ(0u, plat::CreateDirectoryTree(Join(empty, L"sub\\subsub")));
    uint64_t size = 7;
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), QxGetFileSize(empty.c_str(), &size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), QxGetFileSize(Join(a_, L"*.none").c_str(), &size));
    const DWORD missing = QxGetFileSize(Join(a_, L"missing").c_str(), &size);
    EXPECT_TRUE(missing == ERROR_FILE_NOT_FOUND || missing == ERROR_PATH_NOT_FOUND) << missing;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxGetFileSize(nullptr, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxGetFileLogicalSize(a_.c_str(), nullptr, nullptr));
    QxGetSize sizer;
    std::vector<std::wstring> files;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), sizer.GetFileList(a_ + L"\\", files));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), sizer.GetFileList(L"", files));
}

TEST_F(SessionSizesTest, LogicalSizeMovedOntoAnotherRoot) {
    nox_test::FakeVolumes volumes;
    const std::wstring live = plat::FromUtf8(volumes.Mount("usbdisk")) + L"/data/file.bin";
    WriteFile(live, 100);
    CModuleLog log(L"CoreFuncs");
    QxVolMgr mgr(&log);
    std::wstring guid;
    ASSERT_EQ(0u, mgr.GetVolPathForMnt(live, guid));
    // A copy of that volume's contents, reached under another root now.
    WriteFile(L"S:\\Copy\\data\\file.bin", 50000);
    const uint64_t du = std::stoull(RunForOutput("du -B1 '" + drive_.HostOf(L"Copy/data/file.bin") + "' | cut -f1"));
    VOL_PATH_MAP map{{guid, {L"S:\\Copy"}}};
    uint64_t size = 0;
    ASSERT_EQ(0u, QxGetFileLogicalSize(live.c_str(), &size, &map));
    EXPECT_EQ(du, size);
    ASSERT_EQ(0u, QxGetFileLogicalSize(live.c_str(), &size, nullptr));  // unmoved
    EXPECT_EQ(std::stoull(RunForOutput("du -B1 '" + plat::ToUtf8(live) + "' | cut -f1")), size);
    map.clear();
    map[L"\\\\?\\Volume{other}\\"] = {L"S:\\Copy"};
    ASSERT_EQ(0u, QxGetFileLogicalSize(live.c_str(), &size, &map));  // its volume is not in the map
    EXPECT_NE(du, size);
}

BackupInfoRootItem Vol(const std::wstring& mounts, const std::wstring& guid, const std::wstring& sub) {
    BackupInfoRootItem i;
    i.Type = L"volume";
    i.MountPoints = mounts;
    i.GUID = guid;
    i.SubSessNo = sub;
    return i;
}

TEST_F(SessionSizesTest, SubSessionOfAFile) {
    Store store;
    BackupInfoRecord r = SessRecord(3);
    r.BackupDetail.RootItems = {Vol(L"C:\\", L"\\\\?\\Volume{c}\\", L"1"),
                                Vol(L"C:\\Users", L"\\\\?\\Volume{u}\\", L"2"), Vol(L"", L"\\\\?\\Volume{n}\\", L"5")};
    r.BackupDetail.RootItems.push_back(Vol(L"F:\\", L"Writer", L"9"));
    r.BackupDetail.RootItems.back().Type = L"Writer";  // not a volume
    AddSess(a_, 3, &r);
    struct Case {
        const wchar_t* file;
        DWORD sub, split, lastError;
    } cases[] = {
        {L"C:\\Users\\a.txt", 2, 8, 0},
        {L"c:\\users\\a.txt", 2, 8, 0},
        {L"C:\\Usersx\\a.txt", 1, 2, 0},
        {L"\\\\?\\Volume{n}\\dir\\f", 5, 13, 0},
        {L"X:\\mnt\\C:\\file", 0, 0, ERROR_FILE_NOT_FOUND},
        {L"F:\\file", 0, 0, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.file));
        DWORD split = 77;
        SetLastError(99);
        EXPECT_EQ(c.sub, QxGetSubSessionNo(a_.c_str(), 3, c.file, &split));
        EXPECT_EQ(c.split, split);
        EXPECT_EQ(c.lastError, GetLastError());
    }
    EXPECT_EQ(0, store.live);  // the store's objects were released

    // A session the store does not list is a failure, never the root's file.
    ASSERT_EQ(0u, WriteBackupInfoXml(&r, Join(a_, L"BackupInfo.XML").c_str()));
    DWORD split = 0;
    EXPECT_EQ(0u, QxGetSubSessionNo(a_.c_str(), 4, L"C:\\Users\\a.txt", &split));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), GetLastError());
    // An index file that leads out of the destination.
    WriteIndex(a_, 4, L"..\\..\\B\\VStore\\S0000000004");
    EXPECT_EQ(0u, QxGetSubSessionNo(a_.c_str(), 4, L"C:\\Users\\a.txt", &split));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
    // An index file that names another session's file, or a file named as the session.
    WriteIndex(a_, 4, L"VStore\\S0000000003\\BackupInfo.XML");
    EXPECT_EQ(0u, QxGetSubSessionNo(a_.c_str(), 4, L"C:\\Users\\a.txt", &split));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
    ASSERT_EQ(0u, plat::WriteFileAtomic(Join(a_, L"VStore\\S0000000004"), "not a folder"));
    WriteIndex(a_, 4, L"VStore\\S0000000004");
    EXPECT_EQ(0u, QxGetSubSessionNo(a_.c_str(), 4, L"C:\\Users\\a.txt", &split));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(0u, QxGetSubSessionNo(a_.c_str(), 3, L"", &split));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(0, store.live);

    QxGetSubSessNo lookup;
    DWORD sub = 0;
    EXPECT_EQ(10u, lookup.GetSubSessNo(L"C:\\a", split, sub));  // Init not done
    ASSERT_EQ(0u, lookup.Init(a_ + L"\\", 3));
    EXPECT_EQ(Join(a_, SessRel(3)), lookup.MasterPath());
    std::vector<MNT_VOL_INFO> vols;
    ASSERT_EQ(0u, lookup.GetMntVolInfoList(lookup.MasterPath(), vols));
    ASSERT_EQ(3u, vols.size());
    EXPECT_EQ((std::vector<std::wstring>{L"\\\\?\\Volume{n}\\"}), vols[2].MountPoints);
    EXPECT_EQ(5u, vols[2].SubSessNo);
}

TEST_F(SessionSizesTest, WithoutTheSessionStore) {
    AddSess(a_, 3);
    IUIBlockStore* previous = SetBlockStoreEntryForTesting(nullptr);
    // The real library is not installed beside the test: no device object.
    DWORD split = 0;
    EXPECT_EQ(0u, QxGetSubSessionNo(a_.c_str(), 3, L"C:\\x", &split));
    EXPECT_NE(0u, GetLastError());
    SetBlockStoreEntryForTesting(previous);
}

}  // namespace
