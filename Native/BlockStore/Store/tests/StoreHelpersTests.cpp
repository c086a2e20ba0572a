// Storage helpers, safe file operations and the storage configuration.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "Config/StorageConfiguration.h"
#include "Errors.h"
#include "FileHolders.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/SafeFileOps.h"
#include "Helpers/StoreHelpers.h"
#include "Ini.h"
#include "NameMatch.h"
#include "Store/tests/StoreTestSupport.h"

namespace {

using namespace store_test;

TEST(StoreHelpers, DestinationLockName) {
    // The last component, the session folder, is dropped together with a trailing backslash. In
    // the rest a drive colon disappears, slashes of both kinds become underscores and letters
    // become capitals: D:\Backups\VStore gives D_BACKUPS_VSTORE. Sessions of one destination
    // therefore share one lock name.
    const struct {
        const wchar_t* path;
        const wchar_t* name;
    } cases[] = {{L"D:\\Backups\\VStore\\S0000000005", L"D_BACKUPS_VSTORE"},
                 {L"\\\\server\\share\\VStore\\S0000000001", L"__SERVER_SHARE_VSTORE"},
                 {L"C:\\VStore\\S0000000001\\", L"C_VSTORE"},
                 {L"/srv/b\\VStore\\S0000000001", L"_SRV_B_VSTORE"}};
    for (const auto& c : cases) {
        std::wstring name;
        EXPECT_TRUE(GetDestinationLockName(c.path, name)) << c.path;
        EXPECT_EQ(c.name, name);
    }
    // A bare session folder has no destination in front of it. The call fails and must leave the
    // caller's string alone.
    std::wstring name = L"unchanged";
    EXPECT_FALSE(GetDestinationLockName(L"S0000000001", name));
    EXPECT_EQ(L"unchanged", name);
}

TEST(StoreHelpers, SizeAndTimeTexts) {
    // Below 1024 the plain count is shown, with two spaces before B. Larger sizes get two rounded
    // decimals: 2047 / 1024 = 1.999 shows as 2.00 KB. The unit is chosen before rounding, so
    // 1048575 stays 1024.00 KB and does not become 1.00 MB.
    const struct {
        ULONGLONG bytes;
        const wchar_t* text;
    } sizes[] = {{0, L"0  B"},
                 {512, L"512  B"},
                 {1023, L"1023  B"},
                 {1024, L"1.00 KB"},
                 {1536, L"1.50 KB"},
                 {2047, L"2.00 KB"},
                 {1048575, L"1024.00 KB"},
                 {5ull << 30, L"5.00 GB"},
                 {3ull << 40, L"3.00 TB"}};
    for (const auto& c : sizes) EXPECT_EQ(c.text, FormatSizeText(c.bytes)) << c.bytes;
    // Leading units that are zero are left out, as in "59 Sec", but below the first unit shown the
    // smaller ones appear even at zero: 3600 gives "1 Hr 0 Min 0 Sec".
    const struct {
        DWORD seconds;
        const wchar_t* text;
    } times[] = {{0, L"0 Sec"},
                 {59, L"59 Sec"},
                 {60, L"1 Min 0 Sec"},
                 {125, L"2 Min 5 Sec"},
                 {3600, L"1 Hr 0 Min 0 Sec"},
                 {3605, L"1 Hr 0 Min 5 Sec"},
                 {3725, L"1 Hr 2 Min 5 Sec"}};
    for (const auto& c : times) EXPECT_EQ(c.text, FormatTimeText(c.seconds)) << c.seconds;
}

TEST(StoreHelpers, ReportOnceFilter) {
    CHelper h;
    EXPECT_TRUE(h.IsNewError(32, L"X:\\a.Nox"));
    // The path is compared without regard to case, so this is the same error again.
    EXPECT_FALSE(h.IsNewError(32, L"x:\\A.NOX"));
    EXPECT_FALSE(h.IsNewError(32, L"X:\\a.Nox"));
    EXPECT_TRUE(h.IsNewError(32, L"X:\\b.Nox"));
    // The filter remembers a single pair of code and path. The b.Nox error has replaced a.Nox,
    // which therefore counts as new again; the next call shows that a new code does the same.
    EXPECT_TRUE(h.IsNewError(32, L"X:\\a.Nox"));
    EXPECT_TRUE(h.IsNewError(5, L"X:\\a.Nox"));
    // An error without a path is not filtered: the same code twice in a row is new both times.
    EXPECT_TRUE(h.IsNewError(5, L""));
    EXPECT_TRUE(h.IsNewError(5, L""));
}

TEST(StoreHelpers, FoldersFilesAndPathPieces) {
    const std::wstring root = NewFolder();
    EXPECT_EQ(0u, CreateFolderRecursive((root + L"\\x\\y\\z").c_str()));
    EXPECT_TRUE(plat::IsDirectory(root + L"\\x\\y\\z"));
    // A folder that already exists is a success, so callers need not test for it first.
    EXPECT_EQ(0u, CreateFolderRecursive((root + L"\\x").c_str()));
    // A null path answers the HRESULT E_INVALIDARG, not the Win32 code ERROR_INVALID_PARAMETER
    // that the SafeFileOps calls answer for an empty name.
    EXPECT_EQ(0x80070057u, CreateFolderRecursive(nullptr));
    Put(root + L"\\f", "abcdef");
    EXPECT_EQ(0u, SetFileLength(root + L"\\f", 3));
    EXPECT_EQ("abc", Get(root + L"\\f"));
    EXPECT_NE(0u, SetFileLength(root + L"\\missing", 3));
    EXPECT_EQ(L"C:\\a\\b", GetParentDirectory(L"C:\\a\\b\\c.txt"));
    EXPECT_EQ(L"", GetParentDirectory(L"c.txt"));
    EXPECT_GE(GetBytesPerSector(root), 512u);
    EXPECT_EQ(0u, BLIHelper::GetDestType(root + L"\\f"));  // a local folder
    EXPECT_FALSE(IsShadowCopyPath(root));
    // The wording depends on the system, so the test asks just that the string was replaced.
    std::wstring text = L"unchanged";
    GetSystemErrorText(ERROR_FILE_NOT_FOUND, text);
    EXPECT_NE(L"unchanged", text);
}

TEST(StoreHelpers, NamedObjects) {
    auto event = CreateAccessableEvent();
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(WAIT_TIMEOUT, event->Wait(0));  // created not signalled
    bool owned = false;
    auto mutex = CreateAccessableMutex(L"H9A_TEST_VSTORE__BR", &owned);
    ASSERT_NE(nullptr, mutex);
    // The mutex is owned as soon as it is created, which is why Release succeeds below without a
    // Wait.
    EXPECT_TRUE(owned);
    EXPECT_TRUE(mutex->Release());
}

TEST(SafeFileOps, DeleteTriesAtLeastOnce) {
    const std::wstring d = NewFolder();
    Put(d + L"\\a", "x");
    EXPECT_EQ(0u, BLIHelper::SafeDeleteFile(d + L"\\a", 0, 0));  // 0 attempts still delete
    EXPECT_FALSE(plat::PathExists(d + L"\\a"));
    EXPECT_EQ(0u, BLIHelper::SafeDeleteFile(d + L"\\a", 1, 0));  // already gone
    // The path is a folder, and the file call answers access denied for it, as DeleteFile does on
    // Windows.
    EXPECT_EQ(ERROR_ACCESS_DENIED, BLIHelper::SafeDeleteFile(d, 1, 0));

    ASSERT_EQ(0u, plat::CreateDirectoryTree(d + L"\\empty"));
    // A trailing backslash is accepted, and 0 attempts still means one, as for files.
    EXPECT_EQ(0u, BLIHelper::SafeRemoveDirectory(d + L"\\empty\\", 0, 0));
    EXPECT_FALSE(plat::PathExists(d + L"\\empty"));
    EXPECT_EQ(0u, BLIHelper::SafeRemoveDirectory(d + L"\\empty", 2, 0));
    Put(d + L"\\full\\f", "x");
    // The folder still holds f, so both attempts fail. The answer is then 0xFFFFFFFF and not a
    // system error code.
    EXPECT_EQ(0xFFFFFFFFu, BLIHelper::SafeRemoveDirectory(d + L"\\full", 2, 1));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, BLIHelper::SafeRemoveDirectory(L"", 2, 1));
}

TEST(SafeFileOps, DeleteTrees) {
    const std::wstring d = NewFolder();
    EXPECT_EQ(0u, BLIHelper::SafeDeleteFiles(d + L"\\missing", TRUE, TRUE, 1, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, BLIHelper::SafeDeleteFiles(L"", TRUE, TRUE, 1, 0));
    Put(d + L"\\t\\a", "1");
    Put(d + L"\\t\\sub\\b", "2");
    // Without descending the subfolder stays, and the folder cannot go.
    EXPECT_EQ(0xFFFFFFFFu, BLIHelper::SafeDeleteFiles(d + L"\\t", FALSE, TRUE, 1, 0));
    EXPECT_FALSE(plat::PathExists(d + L"\\t\\a"));
    EXPECT_TRUE(plat::PathExists(d + L"\\t\\sub\\b"));
    // The call before has already removed file a, so this one starts from a half-emptied tree and
    // finishes it.
    EXPECT_EQ(0u, BLIHelper::SafeDeleteFiles(d + L"\\t\\", TRUE, TRUE, 1, 0));
    EXPECT_FALSE(plat::PathExists(d + L"\\t"));

    Put(d + L"\\p\\S0000000001.idx", "");
    Put(d + L"\\p\\S0000000002.IDX", "");
    Put(d + L"\\p\\keep.txt", "");
    // Matching ignores case, so *.idx also takes S0000000002.IDX; keep.txt shows that files
    // outside the pattern stay.
    EXPECT_EQ(0u, BLIHelper::DeleteFileByPattern(d + L"\\p", L"*.idx"));
    std::vector<plat::DirEntry> left;
    ASSERT_EQ(0u, plat::Fs().List(d + L"\\p", &left));
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(L"keep.txt", left[0].name);
    // A pattern is for names within the folder. One that contains a path is refused instead of
    // being followed upwards.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, BLIHelper::DeleteFileByPattern(d + L"\\p", L"..\\*"));
    EXPECT_EQ(0u, BLIHelper::DeleteFileByPattern(d + L"\\nothere", L"*"));
    EXPECT_TRUE(MatchesSearchPattern(L"disk0000000001.Nox.holes", L"disk*.nox.*"));
    // The ? takes one character, so "abc" is too long for "a?".
    EXPECT_TRUE(MatchesSearchPattern(L"ab", L"a?"));
    EXPECT_FALSE(MatchesSearchPattern(L"abc", L"a?"));
}

TEST(SafeFileOps, HoldersAreListedInProcess) {
    const std::wstring d = NewFolder();
    Put(d + L"\\held", "x");
    std::string host;
    // The system call open needs a host path, so the store's path is translated first.
    ASSERT_EQ(0u, plat::MapPath(d + L"\\held", &host));
    const int fd = ::open(host.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<plat::FileHolder> holders;
    ASSERT_EQ(0u, plat::ListFileHolders(d + L"\\held", &holders));
    // The list is searched for this process and not compared as a whole, so the order of its
    // entries does not matter.
    bool self = false;
    for (const auto& h : holders) self |= h.pid == static_cast<DWORD>(::getpid());
    EXPECT_TRUE(self);
    EXPECT_EQ(0u, DumpFileHandle(d + L"\\held"));
    EXPECT_NE(std::wstring::npos, FileHandleListing(d + L"\\held").find(plat::Format(L"Pid:%u", ::getpid())));
    ::close(fd);
    // Cleared so that entries from the first call cannot be mistaken for holders that are left
    // after the close.
    holders.clear();
    ASSERT_EQ(0u, plat::ListFileHolders(d + L"\\held", &holders));
    EXPECT_TRUE(holders.empty());
    EXPECT_NE(0u, DumpFileHandle(d + L"\\missing"));
}

TEST(StorageConfiguration, ValuesAreCorrected) {
    const std::wstring ini = NewFolder() + L"\\BlockStore.ini";
    // Each load starts without the file, so values of one case cannot leak into the next. LoadFrom
    // refreshes the shared record, and the lambda returns a copy of it.
    auto load = [&](const std::vector<std::pair<const wchar_t*, const wchar_t*>>& values) {
        (void)plat::Fs().Delete(ini);  // it may be missing
        for (const auto& v : values) plat::WritePrivateProfileString(L"Configuration", v.first, v.second, ini);
        CConfiguration::LoadFrom(ini);
        return CConfiguration::Record();
    };
    // With no values no file is written, so the checks that follow show the defaults.
    CConfigurationRecord r = load({});
    EXPECT_EQ(1u, r.loaded);
    EXPECT_EQ(2097152u, r.cacheSizeBytes);
    EXPECT_EQ(10u, r.preAllocatePercent);
    EXPECT_EQ(8ull << 20, r.minimalFreeSpaceBytes);
    EXPECT_EQ(1u, r.writeThroughUsb);
    // The corrections differ by value: a cache of 63 KB and a flush percentage of 0 go back to
    // their defaults, 150 percent is cut to 100, a free space of 0 becomes 4 MiB and not the
    // default 8 MiB, and a session count of 1 is raised to 2.
    r = load({{L"CacheSizeKB", L"63"},
              {L"PreAllocate%", L"150"},
              {L"MinimalFreeSpace", L"0"},
              {L"MergeFlushPercent", L"0"},
              {L"MaxMergedSessionCount", L"1"}});
    EXPECT_EQ(2097152u, r.cacheSizeBytes);
    EXPECT_EQ(100u, r.preAllocatePercent);
    EXPECT_EQ(4194304u, r.minimalFreeSpaceBytes);
    EXPECT_EQ(10u, r.mergeFlushPercent);
    EXPECT_EQ(2u, r.maxMergedSessionCount);
    // 524288 KB is accepted: times 1024 it is 536870912 bytes. A flush percentage of 101 returns
    // to the default 10 and is not cut to 100, unlike PreAllocate%.
    r = load({{L"CacheSizeKB", L"524288"}, {L"MergeFlushPercent", L"101"}, {L"UseHole", L"0"}});
    EXPECT_EQ(536870912u, r.cacheSizeBytes);
    EXPECT_EQ(10u, r.mergeFlushPercent);
    EXPECT_EQ(0u, r.useHole);
    // Left unset, the count is 0, and the correction that turns 1 into 2 does not touch it.
    EXPECT_EQ(0u, r.maxMergedSessionCount);
    CConfiguration::SetPreAllocPercent(250);
    EXPECT_EQ(100u, CConfiguration::Record().preAllocatePercent);

    EXPECT_EQ(32u, WriterQueueBufferCountOf(1));
    // 1026 is 1024 + 2 and still gives 32, so the value 2 below is not tested as a bit.
    EXPECT_EQ(32u, WriterQueueBufferCountOf(1026));
    EXPECT_EQ(1u, WriterQueueBufferCountOf(2));
    EXPECT_EQ(32u, WriterQueueBufferCountOf(64));

    PYX_CONFIGURE pyx;
    // Both fields are preset to see what the call does to them: bRemote is reset to 0 while
    // strFolder is left alone.
    pyx.bRemote = 7;
    pyx.strFolder = L"kept";
    EXPECT_EQ(0u, GetPYXConfigureByNoxPathProperty(pyx, NewFolder()));
    EXPECT_EQ(0, pyx.bRemote);
    EXPECT_EQ(L"kept", pyx.strFolder);
    std::wstring folder;
    GetHostProgramFolder(folder);
    EXPECT_FALSE(folder.empty());
    // The folder comes without a closing slash, so a caller has to add the separator before a file
    // name.
    EXPECT_NE(L'/', folder.back());
}

}  // namespace
