// The marks a merge keeps beside a disk: crash flag, hole-file backups, and the
// merge mark file whose name is the progress check point and whose contents
// are the name log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Errors.h"
#include "Files.h"
#include "Merge/MergeMarks.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

std::wstring NewFolder() { return plat::FromUtf8(nox_test::MakeTempFolder("marks")) + L"\\"; }

void Put(const std::wstring& path, const std::string& bytes) { ASSERT_EQ(0u, plat::WriteFileAtomic(path, bytes)); }

std::string Get(const std::wstring& path) {
    std::string bytes;
    EXPECT_EQ(0u, plat::ReadWholeFile(path, &bytes));
    return bytes;
}

std::vector<std::wstring> Names(const std::wstring& folder) {
    std::vector<plat::DirEntry> entries;
    plat::Fs().List(folder.substr(0, folder.size() - 1), &entries);
    std::vector<std::wstring> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
}

TEST(CrashFlag, SetTestClearAndBadPaths) {
    const std::wstring folder = NewFolder();
    const std::wstring disk = folder + L"disk0000000003.VHD";
    EXPECT_FALSE(IsMergeJobCrashFlagExist(disk));
    ASSERT_EQ(0u, SetMergeJobCrashFlag(disk));
    // The flag's name is the native one whatever the disk's format.
    EXPECT_TRUE(plat::PathExists(folder + L"disk0000000003.Nox.crh"));
    EXPECT_TRUE(IsMergeJobCrashFlagExist(folder + L"disk0000000003.Nox"));
    EXPECT_EQ(0u, ClearMergeJobCrashFlag(disk));
    EXPECT_FALSE(IsMergeJobCrashFlagExist(disk));
    EXPECT_EQ(0u, ClearMergeJobCrashFlag(disk));  // nothing to clear
    for (const std::wstring& bad : {folder, folder + L"disk0000000000.Nox", std::wstring(L"disk0000000001.Nox")}) {
        EXPECT_EQ(ERROR_INVALID_PARAMETER, SetMergeJobCrashFlag(bad));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, ClearMergeJobCrashFlag(bad));
        EXPECT_FALSE(IsMergeJobCrashFlagExist(bad));
    }
}

TEST(HoleBackup, BackupAndRollBack) {
    const std::wstring folder = NewFolder();
    const std::wstring holes = folder + L"disk0000000001.Nox.holes";
    // Without a hole file nothing is backed up, and a rollback changes nothing.
    EXPECT_EQ(0u, BackupHoleFile(holes));
    EXPECT_FALSE(plat::PathExists(holes + L".bak"));
    EXPECT_EQ(0u, RollBackHoleFile(holes));
    EXPECT_TRUE(Names(folder).empty());

    Put(holes, "first");
    ASSERT_EQ(0u, BackupHoleFile(holes));
    EXPECT_EQ("first", Get(holes + L".bak"));
    Put(holes, "changed by the merge");
    ASSERT_EQ(0u, RollBackHoleFile(holes));
    EXPECT_EQ("first", Get(holes));
    // No temporary file is left beside them.
    EXPECT_EQ(2u, Names(folder).size());
}

TEST(HoleBackup, RollBackWithoutBackupSetsTheHoleFileAside) {
    const std::wstring folder = NewFolder();
    const std::wstring holes = folder + L"disk0000000001.Nox.holes";
    Put(holes, "holes");
    ASSERT_EQ(0u, RollBackHoleFile(holes));
    EXPECT_FALSE(plat::PathExists(holes));
    const auto names = Names(folder);
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ(0u, names[0].find(L"disk0000000001.Nox.holes__"));
}

TEST(MarkFile, NameWithoutMarkAndBadPath) {
    const std::wstring folder = NewFolder();
    std::wstring mark;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, CVhdNameMark::GetVhdMarkFileName(folder + L"disk0000000007.Nox", mark));
    EXPECT_EQ(folder + L"disk0000000007-0-0", mark);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, CVhdNameMark::GetVhdMarkFileName(folder + L"x.Nox", mark));
    ULONGLONG offset = 11, size = 12;
    EXPECT_EQ(0u, CVhdProcessCheckPoint::GetProcess(folder + L"disk0000000007.Nox", offset, size));
    EXPECT_EQ(11u, offset);
    EXPECT_EQ(12u, size);
}

TEST(MarkFile, CheckPointUpdatesRenameTheMark) {
    const std::wstring folder = NewFolder();
    const std::wstring disk = folder + L"disk0000000002.Nox";
    CVhdProcessCheckPoint cp;
    ASSERT_EQ(0u, cp.CreateCheckPoint(disk));
    EXPECT_TRUE(plat::PathExists(folder + L"disk0000000002-0-0"));
    ASSERT_EQ(0u, cp.UpdateProcess(0, 4096));  // from 0-0 a size alone may be set
    EXPECT_EQ(ERROR_INVALID_PARAMETER, cp.UpdateProcess(0, 8192));
    ASSERT_EQ(0u, cp.UpdateProcess(100, 123456789012ull));
    EXPECT_EQ((std::vector<std::wstring>{L"disk0000000002-100-123456789012"}), Names(folder));
    ULONGLONG offset = 0, size = 0;
    ASSERT_EQ(0u, CVhdProcessCheckPoint::GetProcess(disk, offset, size));
    EXPECT_EQ(100u, offset);
    EXPECT_EQ(123456789012ull, size);
    // A second object adopts the existing mark and its numbers.
    CVhdProcessCheckPoint again;
    ASSERT_EQ(0u, again.CreateCheckPoint(disk));
    EXPECT_EQ(100u, again.Offset());
    EXPECT_EQ(0u, again.UpdateProcess(100, 123456789012ull));
    // The disk's link file (".mta") is not a mark.
    Put(disk + L".mta", std::string(24, '\1'));
    ASSERT_EQ(0u, CVhdProcessCheckPoint::GetProcess(disk, offset, size));
    EXPECT_EQ(100u, offset);
}

TEST(MarkFile, MalformedAndOlderNames) {
    struct Case {
        const wchar_t* name;
        DWORD process;       // GetProcess result
        BOOL old;            // IsExistOldProcessFlag
        ULONGLONG oldOffset;
    } cases[] = {
        {L"disk0000000007-35", 0, TRUE, 35},                    // older form: not found as a new mark
        {L"disk0000000007-35-4096", 0, FALSE, 0},               // new form
        {L"disk0000000007-35-", 0xFFFFFFFFu, FALSE, 0},         // nothing after the second dash
        {L"disk0000000007--4096", 0xFFFFFFFFu, FALSE, 0},       // nothing between the dashes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.name));
        const std::wstring folder = NewFolder();
        const std::wstring disk = folder + L"disk0000000007.Nox";
        Put(folder + c.name, "");
        ULONGLONG offset = 0, size = 0;
        EXPECT_EQ(c.process, CVhdProcessCheckPoint::GetProcess(disk, offset, size));
        ULONGLONG oldOffset = 0;
        EXPECT_EQ(c.old, CVhdProcessCheckPoint::IsExistOldProcessFlag(disk, oldOffset));
        EXPECT_EQ(c.oldOffset, oldOffset);
    }
}

TEST(MarkFile, NameLogKeepsNamesNotGivenAndTheProgress) {
    const std::wstring folder = NewFolder();
    const std::wstring disk = folder + L"disk0000000004.Nox";
    std::wstring n[4];
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, CVhdNameMark::GetName(disk, n[0], n[1], n[2], n[3]));
    CVhdProcessCheckPoint cp;
    ASSERT_EQ(0u, cp.CreateCheckPoint(disk));
    // An empty mark holds no names: outputs stay.
    n[0] = L"kept";
    ASSERT_EQ(0u, CVhdNameMark::GetName(disk, n[0], n[1], n[2], n[3]));
    EXPECT_EQ(L"kept", n[0]);
    ASSERT_EQ(0u, cp.UpdateProcess(9, 65536));
    ASSERT_EQ(0u, CVhdNameMark::SetName(disk, L"D:\\a\\disk0000000004.Nox", L"D:\\b\\disk0000000004.Nox_tmp",
                                        L"D:\\a\\disk0000000004.Nox.idx", L"D:\\b\\disk0000000004.idx_tmp"));
    ASSERT_EQ(0u, CVhdNameMark::SetName(disk, nullptr, L"", L"third", nullptr));
    ASSERT_EQ(0u, CVhdNameMark::GetName(disk, n[0], n[1], n[2], n[3]));
    EXPECT_EQ(L"D:\\a\\disk0000000004.Nox", n[0]);
    EXPECT_EQ(L"D:\\b\\disk0000000004.Nox_tmp", n[1]);
    EXPECT_EQ(L"third", n[2]);
    EXPECT_EQ(L"D:\\b\\disk0000000004.idx_tmp", n[3]);
    // The opener's three names.
    std::wstring temp, moved, tempIndex;
    ASSERT_EQ(0u, CVhdNameMark::GetName(disk, temp, moved, tempIndex));
    EXPECT_EQ(n[1], temp);
    EXPECT_EQ(n[0], moved);
    EXPECT_EQ(n[3], tempIndex);
    // The mark kept its name (the progress) and no temporary file remains.
    EXPECT_EQ((std::vector<std::wstring>{L"disk0000000004-9-65536"}), Names(folder));
    const std::string bytes = Get(folder + L"disk0000000004-9-65536");
    uint32_t len1 = 0, at1 = 0;
    std::memcpy(&len1, bytes.data() + 16, 4);
    std::memcpy(&at1, bytes.data() + 20, 4);
    EXPECT_EQ(48u, at1);
    EXPECT_EQ(2 * n[0].size(), len1);
    EXPECT_EQ(std::string(16, '\0'), bytes.substr(0, 16));
}

TEST(MarkFile, DamagedNameLogs) {
    const std::wstring folder = NewFolder();
    const std::wstring disk = folder + L"disk0000000005.Nox";
    const std::wstring mark = folder + L"disk0000000005-0-0";
    std::wstring n[4];
    Put(mark, std::string(47, '\0'));
    EXPECT_EQ(0xFFFFFFFFu, CVhdNameMark::GetName(disk, n[0], n[1], n[2], n[3]));
    // A fourth entry beyond the end of the file gives an empty fourth name.
    std::string bytes(48, '\0');
    const std::string a = plat::ToUtf16LeBytes(L"abc");
    const uint32_t len = static_cast<uint32_t>(a.size()), at = 48, farAt = 4000;
    for (int i = 0; i < 4; ++i) {
        std::memcpy(&bytes[16 + 8 * i], &len, 4);
        std::memcpy(&bytes[20 + 8 * i], i == 3 ? &farAt : &at, 4);
    }
    bytes += a;
    Put(mark, bytes);
    n[3] = L"old";
    ASSERT_EQ(0u, CVhdNameMark::GetName(disk, n[0], n[1], n[2], n[3]));
    EXPECT_EQ(L"abc", n[0]);
    EXPECT_EQ(L"abc", n[2]);
    EXPECT_EQ(L"", n[3]);
}

}  // namespace
