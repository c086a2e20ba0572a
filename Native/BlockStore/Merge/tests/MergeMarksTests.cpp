// The marks a merge keeps beside a disk: crash flag, hole-file backups, and the
// merge mark file whose name is the progress check point and whose contents
// are the name log.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Errors.h"
#include "FaultFs.h"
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
    (void)plat::Fs().List(folder.substr(0, folder.size() - 1), &entries);  // a missing folder lists nothing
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
        DWORD process;  // GetProcess result
        BOOL old;       // IsExistOldProcessFlag
        ULONGLONG oldOffset;
    } cases[] = {
        {L"disk0000000007-35", 0, TRUE, 35},               // older form: not found as a new mark
        {L"disk0000000007-35-4096", 0, FALSE, 0},          // new form
        {L"disk0000000007-35-", 0xFFFFFFFFu, FALSE, 0},    // nothing after the second dash
        {L"disk0000000007--4096", 0xFFFFFFFFu, FALSE, 0},  // nothing between the dashes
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

// Runs op with the power cut after the k-th file operation, then recovers
// the files as the cut left them. True when op succeeded before the cut.
bool RunCutAfter(uint64_t k, const std::function<DWORD()>& op) {
    nox_test::FaultFs fs;
    nox_test::ScopedFs scoped(fs);
    fs.SyncEverything();
    fs.ResetOperationCount();
    fs.CrashAfter(k);
    const DWORD rc = op();
    const bool finished = rc == ERROR_SUCCESS && fs.OperationCount() < k;
    EXPECT_EQ(0u, fs.Recover());
    return finished;
}

// A power cut after any file operation of a hole-file backup, a rollback, a
// name log write or a check-point update leaves either the old or the new
// file under its name, never a mix, and the next call finishes the job.
TEST(MergeMarks, PowerCutLeavesTheOldOrTheNewFile) {
    struct Step {
        const char* name;
        std::function<DWORD(const std::wstring& disk)> run;
        // The file (relative to the folder) and what it holds before and after.
        const wchar_t* file;
        std::string before, after;
    };
    const Step steps[] = {
        {"hole backup", [](const std::wstring& disk) { return BackupHoleFile(disk + L".holes"); },
         L"disk0000000003.Nox.holes.bak", "old backup", "current holes"},
        {"hole rollback", [](const std::wstring& disk) { return RollBackHoleFile(disk + L".holes"); },
         L"disk0000000003.Nox.holes", "current holes", "old backup"},
    };
    for (const Step& step : steps) {
        for (uint64_t k = 1;; ++k) {
            SCOPED_TRACE(::testing::Message() << step.name << ", power cut after operation " << k);
            const std::wstring folder = NewFolder();
            const std::wstring disk = folder + L"disk0000000003.Nox";
            Put(disk + L".holes", "current holes");
            Put(disk + L".holes.bak", "old backup");
            const bool finished = RunCutAfter(k, [&] { return step.run(disk); });
            const std::string got = Get(folder + step.file);
            EXPECT_TRUE(got == step.before || got == step.after) << got;
            if (finished) {
                EXPECT_EQ(step.after, got);
                break;
            }
            // A rerun finishes.
            ASSERT_EQ(0u, step.run(disk));
            EXPECT_EQ(step.after, Get(folder + step.file));
            ASSERT_LT(k, 50u);
        }
    }
}

TEST(MergeMarks, PowerCutDuringANameLogOrACheckPointKeepsTheMark) {
    const std::wstring names1[4] = {L"a1", L"b1", L"c1", L"d1"};
    const std::wstring names2[4] = {L"a2", L"b2", L"c2", L"d2"};
    for (int what = 0; what < 2; ++what) {
        for (uint64_t k = 1;; ++k) {
            SCOPED_TRACE(::testing::Message() << (what ? "check point" : "name log") << ", power cut after " << k);
            const std::wstring folder = NewFolder();
            const std::wstring disk = folder + L"disk0000000006.Nox";
            {
                CVhdProcessCheckPoint cp;
                ASSERT_EQ(0u, cp.CreateCheckPoint(disk));
                ASSERT_EQ(0u, cp.UpdateProcess(4, 4096));
                ASSERT_EQ(0u, CVhdNameMark::SetName(disk, names1[0].c_str(), names1[1].c_str(), names1[2].c_str(),
                                                    names1[3].c_str()));
            }
            CVhdProcessCheckPoint cp;
            ASSERT_EQ(0u, cp.CreateCheckPoint(disk));
            const bool finished = RunCutAfter(k, [&] {
                return what ? cp.UpdateProcess(9, 8192)
                            : CVhdNameMark::SetName(disk, names2[0].c_str(), names2[1].c_str(), names2[2].c_str(),
                                                    names2[3].c_str());
            });
            // Exactly one mark, with the old or the new progress and names.
            ULONGLONG offset = 0, size = 0;
            ASSERT_EQ(0u, CVhdProcessCheckPoint::GetProcess(disk, offset, size));
            std::wstring n[4];
            ASSERT_EQ(0u, CVhdNameMark::GetName(disk, n[0], n[1], n[2], n[3]));
            const auto names = Names(folder);
            ASSERT_EQ(1u, names.size()) << plat::ToUtf8(names[0]);
            if (what) {
                EXPECT_TRUE((offset == 4 && size == 4096) || (offset == 9 && size == 8192)) << offset << " " << size;
                EXPECT_EQ(names1[0], n[0]);
                EXPECT_EQ(names1[3], n[3]);
            } else {
                EXPECT_EQ(4u, offset);
                EXPECT_EQ(4096u, size);
                const bool old = n[0] == names1[0] && n[1] == names1[1] && n[2] == names1[2] && n[3] == names1[3];
                const bool now = n[0] == names2[0] && n[1] == names2[1] && n[2] == names2[2] && n[3] == names2[3];
                EXPECT_TRUE(old || now) << plat::ToUtf8(n[0]) << " " << plat::ToUtf8(n[3]);
                if (finished) {
                    EXPECT_TRUE(now);
                }
            }
            if (finished) break;
            ASSERT_LT(k, 50u);
        }
    }
}

}  // namespace
