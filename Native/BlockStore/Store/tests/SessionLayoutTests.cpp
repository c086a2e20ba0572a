// The session layout: names, path parsers and the index files.
#include <gtest/gtest.h>

#include "Errors.h"
#include "FaultFs.h"
#include "Store/tests/StoreTestSupport.h"

namespace {

using namespace store_test;

TEST(SessionLayout, NamesAndIndexPaths) {
    EXPECT_EQ(L"S0000000005", SessionName(5));
    EXPECT_EQ(L"S4294967295", SessionName(4294967295u));
    EXPECT_EQ(L"disk0000000001.Nox", DiskImageName(1, kDiskFormatNative));
    EXPECT_EQ(L"disk0000000001.VHD", DiskImageName(1, kDiskFormatVhd));
    EXPECT_EQ(L"", DiskImageName(1, 7));
    EXPECT_EQ(L"disk0000000000.nox.mta", DiskLinkFileName(0));
    EXPECT_EQ(L"block0000000002.ctf", MetaBlockFileName(2));

    const struct {
        const wchar_t* root;
        int step;
        const wchar_t* path;
    } cases[] = {
        {L"D:\\dest", 0, L"D:\\dest\\Index\\S0000000007.idx"},
        {L"D:\\dest\\", 0, L"D:\\dest\\Index\\S0000000007.idx"},
        {L"D:\\dest", 1, L"D:\\dest\\ToPurge\\S0000000007.idx_step1"},
        {L"D:\\dest", 2, L"D:\\dest\\ToPurge\\S0000000007.idx_step2"},
        {L"D:\\dest", -1, L"D:\\dest\\Index\\S0000000007.idx"},
        {L"D:\\dest/", 0, L"D:\\dest/\\Index\\S0000000007.idx"},  // only '\' counts as the root's end
    };
    for (const auto& c : cases) {
        std::wstring path = L"unchanged";
        BLIHelper::GetSessionIndexPath(c.root, 7, path, c.step);
        EXPECT_EQ(c.path, path) << c.root << " " << c.step;
    }
    std::wstring path = L"unchanged";
    BLIHelper::GetSessionIndexPath(L"", 7, path, 0);
    EXPECT_EQ(L"unchanged", path);
}

TEST(SessionLayout, Parsers) {
    const struct {
        const wchar_t* path;
        int result;
        DWORD session;
    } sessions[] = {
        {L"X:\\dest\\VStore\\S0000000012\\disk0000000001.Nox", 1, 12},
        {L"X:\\dest\\VStore\\s0000000012\\", 1, 12},
        {L"X:\\d\\S12\\f", 1, 12},
        {L"X:\\dest\\Index\\S0000000012.idx", 0, 0},
        {L"X:\\dest\\S\\f", -1, 0},
        {L"S0000000012\\f", 0, 0},  // one backslash only
        {L"X:\\d\\\\f", 0, 0},
        {L"X:\\d\\S99999999999\\f", 0, 0},  // ten digits read, no longer fits
    };
    for (const auto& c : sessions) {
        DWORD session = 0;
        EXPECT_EQ(c.result, GetSessionNumberByFullPath(c.path, &session)) << c.path;
        EXPECT_EQ(c.session, session) << c.path;
    }

    const struct {
        const wchar_t* path;
        DWORD disk;
    } disks[] = {{L"X:\\s\\disk0000000003.Nox.idx", 3},
                 {L"X:\\s\\DISK0000000004.VHD", 4},
                 {L"disk0000000005", 5},
                 {L"X:\\s\\data.bin", 99}};
    for (const auto& c : disks) {
        DWORD disk = 99;
        GetDiskNumberFromPath(c.path, &disk);
        EXPECT_EQ(c.disk, disk) << c.path;
    }

    std::wstring side = L"unchanged";
    EXPECT_TRUE(GetDiskSideFilePath(L"X:\\s\\disk0000000002.Nox", side, TRUE, L".crh"));
    EXPECT_EQ(L"X:\\s\\disk0000000002.Nox.crh", side);
    EXPECT_TRUE(GetDiskSideFilePath(L"X:\\s\\disk0000000002.Nox", side, FALSE, L"_tmp"));
    EXPECT_EQ(L"X:\\s\\disk0000000002.idx_tmp", side);
    side = L"unchanged";
    EXPECT_FALSE(GetDiskSideFilePath(L"X:\\s\\data.bin", side, TRUE, L".crh"));
    EXPECT_FALSE(GetDiskSideFilePath(L"disk0000000002.Nox", side, TRUE, L".crh"));
    EXPECT_FALSE(GetDiskSideFilePath(nullptr, side, TRUE, L".crh"));
    EXPECT_EQ(L"unchanged", side);

    std::wstring mark;
    EXPECT_TRUE(GetCheckPointMarkPath(L"D:\\d/", mark));
    EXPECT_EQ(L"D:\\d/ToPurge\\CheckPointMark", mark);
    SetLastError(0);
    EXPECT_FALSE(GetCheckPointMarkPath(L"", mark));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(SessionIndex, WrittenAndFound) {
    const std::wstring root = NewDestination();
    ASSERT_TRUE(BLIHelper::SetSessionFolder(root, 5, L"VStore\\S0000000005"));
    // UTF-16LE, no byte-order mark, no terminator.
    EXPECT_EQ(std::string("V\0S\0t\0o\0r\0e\0\\\0S\0", 16), Get(root + L"\\Index\\S0000000005.idx").substr(0, 16));
    EXPECT_EQ(36u, Get(root + L"\\Index\\S0000000005.idx").size());

    std::wstring folder;
    ASSERT_TRUE(BLIHelper::GetSessionFolder(root, 5, folder, FALSE));
    EXPECT_EQ(root + L"\\VStore\\S0000000005", folder);
    std::wstring relative;
    EXPECT_EQ(0u, BLIHelper::GetSessionRelativePath(root, 5, relative));
    EXPECT_EQ(L"VStore\\S0000000005", relative);

    EXPECT_FALSE(BLIHelper::GetSessionFolder(root, 0, folder, TRUE));
    EXPECT_FALSE(BLIHelper::GetSessionFolder(root, 6, folder, TRUE));

    // A rewrite replaces the content whole.
    ASSERT_TRUE(BLIHelper::SetSessionFolder(root, 5, L"Other\\S0000000005"));
    ASSERT_TRUE(BLIHelper::GetSessionFolder(root, 5, folder, FALSE));
    EXPECT_EQ(root + L"\\Other\\S0000000005", folder);
}

TEST(SessionIndex, SizeLimitsAndEmptyContent) {
    const std::wstring root = NewDestination();
    // 260 units exactly: a long base folder, then the session's own folder.
    const std::wstring longest = std::wstring(260 - 12, L'a') + L"\\S0000000001";
    ASSERT_EQ(260u, longest.size());
    const std::string exact = plat::ToUtf16LeBytes(longest);
    Put(root + L"\\Index\\S0000000001.idx", exact);
    Put(root + L"\\Index\\S0000000002.idx", exact + "a");
    Put(root + L"\\Index\\S0000000003.idx", "");
    // Ends at the first zero unit.
    Put(root + L"\\Index\\S0000000004.idx", plat::ToUtf16LeBytes(L"S0000000004") + std::string("\0\0c\0", 4));
    std::wstring folder;
    ASSERT_TRUE(BLIHelper::GetSessionFolder(root, 1, folder, FALSE));
    EXPECT_EQ(root + L"\\" + longest, folder);
    EXPECT_FALSE(BLIHelper::GetSessionFolder(root, 2, folder, FALSE));
    std::wstring relative = L"unchanged";
    EXPECT_EQ(ERROR_INVALID_DATA, BLIHelper::GetSessionRelativePath(root, 2, relative));
    EXPECT_EQ(L"unchanged", relative);
    // An empty index file names the destination itself, no session's folder.
    EXPECT_FALSE(BLIHelper::GetSessionFolder(root, 3, folder, FALSE));
    ASSERT_TRUE(BLIHelper::GetSessionFolder(root, 4, folder, FALSE));
    EXPECT_EQ(root + L"\\S0000000004", folder);
}

// Plants bad as the index content of the session and checks that no folder
// is found for it and the caller's string is left alone.
void ExpectIndexContentRefused(const std::wstring& root, DWORD session, const wchar_t* bad, BOOL purgeForms) {
    Put(root + plat::Format(L"\\Index\\S%010u.idx", session), plat::ToUtf16LeBytes(bad));
    std::wstring folder = L"unchanged";
    EXPECT_FALSE(BLIHelper::GetSessionFolder(root, session, folder, purgeForms)) << bad;
    EXPECT_EQ(L"unchanged", folder);
}

// An index file names the folder of its own session: one naming another
// session's folder (copied or planted) would hand out that session's data.
TEST(SessionIndex, ContentNamingAnotherSessionsFolderIsRefused) {
    const std::wstring root = NewDestination();
    for (const wchar_t* bad : {L"VStore\\S0000000002", L"VStore\\S00000000011", L"VStore", L"S0000000001\\x"})
        ExpectIndexContentRefused(root, 1, bad, FALSE);
    Put(root + L"\\Index\\S0000000001.idx", plat::ToUtf16LeBytes(L"VStore\\s0000000001\\"));
    std::wstring folder;
    EXPECT_TRUE(BLIHelper::GetSessionFolder(root, 1, folder, FALSE)) << "the name is compared without case";
}

// The folder an index file names must also hold its session: a link file
// there naming this session or a newer one as parent, or this session or an
// older one as child, shows another session's folder under this one's name.
TEST(SessionIndex, FolderWhoseLinksNameAnotherSessionIsRefused) {
    const std::wstring root = NewDestination();
    const std::wstring folder = MakeSession(root, 3);
    struct Case {
        DWORD parent, child;
        bool holds;
    } cases[] = {
        {2, 4, true},  {0, 0, true},  {1, 0, true},  {0, 9, true},  // full, incremental, merged ones
        {3, 0, false}, {4, 0, false}, {0, 3, false}, {1, 2, false}, {2, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "parent " << c.parent << " child " << c.child);
        const uint32_t record[6] = {0, c.parent, 1, c.child, 1, 1};
        Put(folder + L"\\disk0000000002.nox.mta", std::string(reinterpret_cast<const char*>(record), sizeof(record)));
        std::wstring found = L"unchanged";
        EXPECT_EQ(c.holds, BLIHelper::GetSessionFolder(root, 3, found, FALSE) == TRUE);
        EXPECT_EQ(c.holds ? folder : L"unchanged", found);
        std::wstring relative = L"unchanged";
        EXPECT_EQ(c.holds ? 0u : static_cast<DWORD>(ERROR_INVALID_DATA),
                  BLIHelper::GetSessionRelativePath(root, 3, relative));
        EXPECT_EQ(c.holds ? std::wstring(L"VStore\\S0000000003") : L"unchanged", relative);
    }
    // A link file that cannot be read is left to its readers.
    Put(folder + L"\\disk0000000002.nox.mta", "short");
    std::wstring found;
    EXPECT_TRUE(BLIHelper::GetSessionFolder(root, 3, found, FALSE));
}

TEST(SessionIndex, ContentThatLeavesTheDestinationIsRefused) {
    const std::wstring root = NewDestination();
    for (const wchar_t* bad : {L"..\\..\\etc", L"\\abs\\S1", L"C:\\x", L"VStore\\..\\..\\S1"}) {
        ExpectIndexContentRefused(root, 9, bad, TRUE);
        std::wstring relative;
        EXPECT_EQ(ERROR_INVALID_DATA, BLIHelper::GetSessionRelativePath(root, 9, relative)) << bad;
        EXPECT_FALSE(BLIHelper::SetSessionFolder(root, 9, bad)) << bad;
    }
    EXPECT_FALSE(BLIHelper::SetSessionFolder(L"", 9, L"VStore\\S0000000009"));
    EXPECT_FALSE(BLIHelper::SetSessionFolder(root, 9, std::wstring(261, L'a')));
}

TEST(SessionIndex, PurgeFormsAndChainOrder) {
    const std::wstring first = NewDestination(), second = NewDestination();
    ScopedChain chain({first + L"\\", second + L"\\"});
    Put(second + L"\\Index\\S0000000004.idx", plat::ToUtf16LeBytes(L"VStore\\S0000000004"));
    Put(first + L"\\ToPurge\\S0000000004.idx_step1", plat::ToUtf16LeBytes(L"A\\S0000000004"));
    Put(first + L"\\ToPurge\\S0000000004.idx_step2", plat::ToUtf16LeBytes(L"B\\S0000000004"));

    std::wstring folder;
    // Without the purge forms the second destination's plain index is found.
    ASSERT_TRUE(BLIHelper::GetSessionFolder(first, 4, folder, FALSE));
    EXPECT_EQ(second + L"\\VStore\\S0000000004", folder);
    // With them, step 1 on the first destination wins over step 2 and over the later .idx.
    ASSERT_TRUE(BLIHelper::GetSessionFolder(first, 4, folder, TRUE));
    EXPECT_EQ(first + L"\\A\\S0000000004", folder);
    ASSERT_EQ(0u, plat::Fs().Delete(first + L"\\ToPurge\\S0000000004.idx_step1"));
    ASSERT_TRUE(BLIHelper::GetSessionFolder(first, 4, folder, TRUE));
    EXPECT_EQ(first + L"\\B\\S0000000004", folder);

    // The relative path reads one destination: step 1 only, never step 2.
    std::wstring relative;
    EXPECT_NE(0u, BLIHelper::GetSessionRelativePath(first, 4, relative));
    Put(first + L"\\ToPurge\\S0000000004.idx_step1", plat::ToUtf16LeBytes(L"A\\S0000000004"));
    EXPECT_EQ(0u, BLIHelper::GetSessionRelativePath(first, 4, relative));
    EXPECT_EQ(L"A\\S0000000004", relative);
}

TEST(SessionIndex, FailedRewriteKeepsTheOldContent) {
    const std::wstring root = NewDestination();
    ASSERT_TRUE(BLIHelper::SetSessionFolder(root, 3, L"VStore\\S0000000003"));
    nox_test::FaultFs fs;
    {
        nox_test::ScopedFs scoped(fs);
        fs.ShortWrite(1, 4, ERROR_DISK_FULL);
        EXPECT_FALSE(BLIHelper::SetSessionFolder(root, 3, L"Longer\\Base\\S0000000003"));
        EXPECT_EQ(ERROR_DISK_FULL, GetLastError());
    }
    std::wstring folder;
    ASSERT_TRUE(BLIHelper::GetSessionFolder(root, 3, folder, FALSE));
    EXPECT_EQ(root + L"\\VStore\\S0000000003", folder);
    // No temporary file is left beside it, and a failed first write leaves no index at all.
    std::vector<plat::DirEntry> entries;
    ASSERT_EQ(0u, plat::Fs().List(root + L"\\Index", &entries));
    for (const auto& e : entries) {
        if (e.name.rfind(L".faultfs", 0) == 0) continue;  // the fault layer's own file
        EXPECT_EQ(L"S0000000003.idx", e.name);
    }
    {
        nox_test::ScopedFs scoped(fs);
        fs.ShortWrite(1, 4, ERROR_DISK_FULL);
        EXPECT_FALSE(BLIHelper::SetSessionFolder(root, 8, L"VStore\\S0000000008"));
    }
    EXPECT_FALSE(plat::PathExists(root + L"\\Index\\S0000000008.idx"));
}

}  // namespace
