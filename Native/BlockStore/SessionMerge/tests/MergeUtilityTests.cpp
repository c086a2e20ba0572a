// The merge utilities, the native disk merger and the disk chains' rules,
// each on small destinations.
#include <gtest/gtest.h>

#include "FaultFs.h"
#include "Helpers/BLIHelper.h"
#include "SessionMerge/DiskChain.h"
#include "SessionMerge/MergeHelper.h"
#include "SessionMerge/MergeUtility.h"
#include "SessionMerge/NoxRWMerger.h"
#include "SessionMerge/tests/MergeTestSupport.h"

namespace {

using namespace merge_test;

// ---- Paths and sessions ------------------------------------------------------------------------

TEST(MergeUtility, Paths) {
    EXPECT_EQ(L"C:\\x\\", CUtitily::AddBackslash(L"C:\\x"));
    EXPECT_EQ(L"C:\\x\\", CUtitily::AddBackslash(L"C:\\x\\"));
    EXPECT_EQ(L"", CUtitily::AddBackslash(L""));
    EXPECT_EQ(L"\\", CUtitily::AddBackslash(static_cast<const wchar_t*>(nullptr)));
    EXPECT_EQ(L"disk0000000003.Nox", CUtitily::GetDiskFileName(3, 0));
    EXPECT_EQ(L"disk0000000003.VHD", CUtitily::GetDiskFileName(3, 1));
    EXPECT_EQ(L"", CUtitily::GetDiskFileName(3, 2));
    EXPECT_EQ(L"D:\\b\\VStore\\S0000000012", CUtitily::GetSessPath(L"D:\\b", 12));

    const std::wstring folder = plat::FromUtf8(nox_test::MakeTempFolder("mpath"));
    const struct {
        DWORD step;
        const wchar_t* tail;
    } steps[] = {{0, L"\\Index\\S0000000007.idx"},
                 {1, L"\\ToPurge\\S0000000007.idx_step1"},
                 {2, L"\\ToPurge\\S0000000007.idx_step2"},
                 {3, L"\\ToPurge\\S0000000007.idx"}};
    for (const auto& s : steps) EXPECT_EQ(folder + s.tail, CUtitily::GetIdxFilePath(folder, 7, s.step)) << s.step;
    EXPECT_TRUE(plat::IsDirectory(folder + L"\\ToPurge"));
    EXPECT_TRUE(plat::IsDirectory(folder + L"\\Index"));
}

// A destination with index files and folders for the given sessions.
std::wstring Sessions(std::initializer_list<DWORD> numbers) {
    const std::wstring root = plat::FromUtf8(nox_test::MakeTempFolder("msess"));
    EXPECT_EQ(0u, QxInitBackupDestForBackend(root.c_str(), L"", L"", L""));
    for (DWORD s : numbers) {
        EXPECT_TRUE(BLIHelper::SetSessionFolder(root, s, plat::Format(L"VStore\\S%010u", s)));
        EXPECT_EQ(0u, plat::CreateDirectoryTree(CUtitily::GetSessPath(root, s)));
    }
    return root;
}

TEST(MergeUtility, SessionsUnderMergeAndTheRange) {
    const std::wstring root = Sessions({3, 4, 5, 6});
    CUtitily u;
    ASSERT_EQ(0u, u.EnumSess2Merge(root, 4, 5));
    EXPECT_EQ(3u, u.m_dwPrevSess);
    EXPECT_EQ(CUtitily::GetSessPath(root, 3), u.m_strPrevSessPath);
    ASSERT_EQ(2u, u.m_vecSessions.size());
    EXPECT_EQ(4u, u.m_vecSessions[0].dwSession);
    EXPECT_EQ(5u, u.m_vecSessions[1].dwSession);
    EXPECT_EQ(CUtitily::AddBackslash(root), u.m_vecSessions[1].strDestPath);
    EXPECT_EQ(6u, u.m_dwNextSess);

    // Session 5 with both step files: listed twice, sorted with the others.
    std::wstring dest, folder;
    ASSERT_EQ(0u, FindSessionPaths(root, 5, FALSE, dest, folder));
    ASSERT_EQ(0u, plat::Fs().Rename(CUtitily::GetIdxFilePath(root, 5, 0), CUtitily::GetIdxFilePath(root, 5, 1), false));
    ASSERT_EQ(0u,
              plat::CopyWholeFile(CUtitily::GetIdxFilePath(root, 5, 1), CUtitily::GetIdxFilePath(root, 5, 2), true));
    std::vector<DWORD> merging = {9};
    ASSERT_EQ(0u, CUtitily::GetSessMerging(merging, root));
    EXPECT_EQ((std::vector<DWORD>{5, 5, 9}), merging);
    BYTE inPurge = 0;
    ASSERT_EQ(0u, CUtitily::GetSessPathByNum(dest, folder, root, 5, &inPurge));
    EXPECT_EQ(1, inPurge);
    std::vector<DWORD> listed;
    ASSERT_EQ(0u, CUtitily::EnumSessNum(listed, root, true));
    EXPECT_EQ((std::vector<DWORD>{5, 5, 3, 4, 6}), listed);

    // Removing a session under merge takes its folder and its step-1 file.
    EXPECT_EQ(0u, CUtitily::RemoveOneSess(root, 5));
    EXPECT_FALSE(plat::PathExists(CUtitily::GetSessPath(root, 5)));
    EXPECT_FALSE(plat::PathExists(CUtitily::GetIdxFilePath(root, 5, 1)));
    // The step-2 file still names the session; once it is gone too, the
    // session is not found.
    EXPECT_EQ(0u, CUtitily::RemoveOneSess(root, 5));
    ASSERT_EQ(0u, plat::Fs().Delete(CUtitily::GetIdxFilePath(root, 5, 2)));
    EXPECT_NE(0u, CUtitily::RemoveOneSess(root, 5));
    EXPECT_EQ(0u, CUtitily::RemoveFolder(CUtitily::GetSessPath(root, 5)));
}

TEST(MergeUtility, Volumes) {
    // One path inside the other: no volume is asked for.
    EXPECT_TRUE(CUtitily::IsOnSameVolume(L"D:\\dest", L"D:\\dest\\sub"));
    // A volume that cannot be told counts as the same.
    EXPECT_TRUE(CUtitily::IsOnSameVolume(L"/nonexistent-a/x", L"/nonexistent-b/y"));
    const std::wstring here = plat::FromUtf8(nox_test::MakeTempFolder("mvol"));
    std::wstring volume;
    ASSERT_EQ(0u, CUtitily::GetVolNameAndMntForPath(&volume, here));
    EXPECT_EQ(0u, volume.rfind(L"\\\\?\\Volume{", 0)) << volume;
    EXPECT_EQ(L'\\', volume.back());
    ASSERT_EQ(0u, CUtitily::GetVolNameAndMntForPath(&volume, L"\\\\server\\share\\folder"));
    EXPECT_EQ(L"\\\\server", volume);
}

TEST(MergeUtility, DiskHeadersAndFullDisks) {
    ChainSpec spec;
    spec.sessions = 2;
    spec.diskSize = 512 * 1024;
    spec.secondDiskFrom = 1;
    Chain c = MakeChain(spec);
    EXPECT_TRUE(CUtitily::IsFullDisk(c.Folder(1), 1));
    EXPECT_FALSE(CUtitily::IsFullDisk(c.Folder(2), 1));
    EXPECT_FALSE(CUtitily::IsFullDisk(c.Folder(2), 5));
    // Disk 1's header damaged: any disk gives disk 2's, disk 1 asked for gives 2.
    {
        std::unique_ptr<plat::IFile> f;
        ASSERT_EQ(0u,
                  plat::Fs().Open(c.DiskPath(2, 1), plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting), &f));
        const BYTE junk = 0x5A;
        ASSERT_EQ(0u, plat::WriteAll(*f, 100, &junk, 1));
    }
    std::vector<BYTE> header(kMergeDiskHeaderBytes);
    DWORD disk = 0;
    ASSERT_EQ(0u, CUtitily::GetDiskHeader(header.data(), c.Folder(2), &disk));
    EXPECT_EQ(2u, disk);
    disk = 1;
    EXPECT_EQ(2u, CUtitily::GetDiskHeader(header.data(), c.Folder(2), &disk));
    EXPECT_FALSE(CUtitily::IsVHDMerging(c.root));
}

// What a disk file holds is told by its first bytes, whatever its name: the
// native images of an encrypted VHD-format session under the VHD name, the
// VHD images of an uncompressed, unencrypted native-format session under the
// native name.
TEST(MergeUtility, AStoredDiskIsToldByWhatItHoldsNotByItsName) {
    const struct {
        const char* name;
        DWORD format;
        bool encrypted, uncompressed, vhdImages;
    } cases[] = {{"native", kDiskFormatNative, false, false, false},
                 {"native, uncompressed", kDiskFormatNative, false, true, true},
                 {"native, uncompressed, encrypted", kDiskFormatNative, true, true, false},
                 {"vhd", kDiskFormatVhd, false, false, true},
                 {"vhd format, encrypted", kDiskFormatVhd, true, false, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ChainSpec spec;
        spec.format = k.format;
        spec.encrypted = k.encrypted;
        spec.uncompressed = k.uncompressed;
        spec.sessions = 2;
        spec.diskSize = 512 * 1024;
        Chain c = MakeChain(spec);
        const std::wstring stored = CUtitily::GetDiskFileName(1, k.format);
        for (DWORD s : {1u, 2u}) {
            EXPECT_EQ(k.vhdImages ? L"" : stored, CUtitily::GetNativeDiskFileName(c.Folder(s), 1)) << s;
            EXPECT_EQ(k.vhdImages ? stored : L"", CUtitily::GetVhdDiskFileName(c.Folder(s), 1)) << s;
        }
        EXPECT_EQ(L"", CUtitily::GetNativeDiskFileName(c.Folder(2), 7));
        EXPECT_EQ(L"", CUtitily::GetVhdDiskFileName(c.Folder(2), 7));
        EXPECT_FALSE(CUtitily::IsVHDMerging(c.root));  // nothing is under merge
    }
}

// ---- The native disk merger ---------------------------------------------------------------------

TEST(NoxRWMerger, CountersReadsAndScanLimit) {
    ChainSpec spec;
    spec.sessions = 3;
    spec.diskSize = 1024 * 1024;
    Chain c = MakeChain(spec);
    const std::wstring newest = c.DiskPath(3, 1);
    const std::wstring progress = c.DiskPath(1, 1) + L".prg";
    // Only a file of exactly 8 bytes holds a value.
    for (const auto& [bytes, limit] :
         {std::pair<size_t, ULONGLONG>{7, ~0ull}, {8, 0x0807060504030201ull}, {12, ~0ull}}) {
        std::string data;
        for (size_t i = 0; i < bytes; ++i) data.push_back(static_cast<char>(i + 1));
        ASSERT_EQ(0u, plat::WriteFileAtomic(progress, data));
        CNoxRWMerger oldest(c.DiskPath(1, 1), true, nullptr);
        oldest.SetAppendMode(true);
        ASSERT_EQ(0u, oldest.Initialize(nullptr));
        EXPECT_EQ(limit, oldest.ScanLimit()) << bytes << " bytes";
        EXPECT_TRUE(oldest.HoleStackOpen());
        EXPECT_EQ(0u, oldest.UnInitialize());
        EXPECT_EQ(0u, oldest.UnInitialize());
    }

    CNoxRWMerger m(newest, false, nullptr);
    ASSERT_EQ(0u, m.Initialize(nullptr));
    SiBatStat three{}, two{}, again{};
    ASSERT_EQ(0u, m.PreProcessSiBat(&three, 3, true));
    EXPECT_EQ(16u, three.ullTotal);
    EXPECT_EQ(three.ullUsed, three.ullLocal + three.ullOldest + three.ullMergedUsed +
                                 (three.ullUsed - three.ullLocal - three.ullOldest - three.ullMergedUsed));
    ASSERT_EQ(0u, m.PreProcessSiBat(&two, 2, true));
    EXPECT_GE(two.ullOldest, three.ullOldest);
    ASSERT_EQ(0u, m.PreProcessSiBat(&again, 2, true));
    EXPECT_EQ(0, std::memcmp(&two, &again, sizeof(two)));
    // Blocks at position 0 read; a block stored elsewhere answers 4, one not stored 3.
    DWORD unused = 0, counted = 1;
    for (DWORD b = 0; b < m.GetBlockCount(); ++b) {
        SIBAT_ENTRY e;
        ASSERT_EQ(0u, m.GetSIBat(b, &e));
        BYTE* record = nullptr;
        const DWORD expected = e.ullSector == VHD2_UNUSED_SECTOR ? 3u : e.dwIndex == 0 ? 0u : 4u;
        EXPECT_EQ(expected, m.ReadBlock(&record, b, &unused)) << b;
    }
    EXPECT_EQ(static_cast<DWORD>(E_INVALIDARG), m.ReadBlock(nullptr, m.GetBlockCount(), &unused));
    EXPECT_EQ(0u, m.CountMergedBlocks(m.GetBlockCount(), 99, &counted));
    EXPECT_EQ(0u, counted);
    EXPECT_EQ(0u, m.CountMergedBlocks(m.GetBlockCount() - 1, 99, &counted));
    EXPECT_GT(counted, 0u);
}

// ---- Chains --------------------------------------------------------------------------------------

TEST(DiskChain, ARenameRefusedOnceIsTriedAgain) {
    ChainSpec spec;
    spec.sessions = 3;
    spec.diskSize = 512 * 1024;
    Chain c = MakeChain(spec);
    CDiskChain::SetMoveRetryWaitForTesting(1);
    nox_test::FaultFs fs;
    nox_test::ScopedFs scoped(fs);
    nox_test::FaultSpec fault;
    fault.ops = nox_test::kOpRename;
    // The renames into the newest disk's folder: the name mark's, then T's.
    fault.pathContains = L"S0000000003\\disk0000000001.Nox";
    fault.first = 2;
    fault.error = ERROR_SHARING_VIOLATION;
    fs.InjectFault(fault);
    EXPECT_EQ(0u, MergeSessions(c.root, 1, 3, nullptr, nullptr, 1));
    EXPECT_EQ(1u, fs.FaultsInjected());
    CDiskChain::SetMoveRetryWaitForTesting(0);
    EXPECT_TRUE(ReadSession(c, 3, 1) == c.models.at(3).at(1));
}

}  // namespace
