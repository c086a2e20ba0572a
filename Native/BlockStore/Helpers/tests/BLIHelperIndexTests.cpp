// The helpers of the index preparation: resuming a copy from an offset,
// copy-and-delete, the destination chain, and the folder parts of paths.
#include <gtest/gtest.h>

#include "CoreFuncsDestinations.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/StorePaths.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

std::string Read(const std::wstring& path) {
    std::string bytes;
    EXPECT_EQ(0u, plat::ReadWholeFile(path, &bytes));
    return bytes;
}

TEST(BLIHelperIndex, ResumeFileCases) {
    const std::wstring dir = W(nox_test::MakeTempFolder("resume"));
    const std::wstring src = dir + L"/src", dst = dir + L"/dst";
    std::string source(3 * 1048576 + 100, '\0');
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 7);
    ASSERT_EQ(0u, plat::WriteFileAtomic(src, source));

    // A missing target is copied whole.
    EXPECT_EQ(0u, BLIHelper::ResumeFile(dst, src, 12));
    EXPECT_EQ(source, Read(dst));
    // The same size: bytes from the offset on come from the source.
    ASSERT_EQ(0u, plat::WriteFileAtomic(dst, std::string(source.size(), 'x')));
    EXPECT_EQ(0u, BLIHelper::ResumeFile(dst, src, 1048577));
    const std::string resumed = Read(dst);
    EXPECT_EQ(std::string(1048577, 'x'), resumed.substr(0, 1048577));
    EXPECT_EQ(source.substr(1048577), resumed.substr(1048577));
    // An offset at the end copies nothing; beyond it, a size mismatch or no source: 2.
    ASSERT_EQ(0u, plat::WriteFileAtomic(dst, std::string(source.size(), 'y')));
    EXPECT_EQ(0u, BLIHelper::ResumeFile(dst, src, source.size()));
    EXPECT_EQ(std::string(source.size(), 'y'), Read(dst));
    EXPECT_EQ(2u, BLIHelper::ResumeFile(dst, src, source.size() + 1));
    ASSERT_EQ(0u, plat::WriteFileAtomic(dst, "short"));
    EXPECT_EQ(2u, BLIHelper::ResumeFile(dst, src, 0));
    EXPECT_EQ("short", Read(dst));
    EXPECT_EQ(2u, BLIHelper::ResumeFile(dst, dir + L"/none", 0));
}

TEST(BLIHelperIndex, CopyAndDeleteMovesAcrossFolders) {
    const std::wstring a = W(nox_test::MakeTempFolder("a")), b = W(nox_test::MakeTempFolder("b"));
    ASSERT_EQ(0u, plat::WriteFileAtomic(a + L"/f.idx", "table"));
    ASSERT_EQ(0u, plat::WriteFileAtomic(b + L"/f.idx", "older"));
    EXPECT_EQ(0u, BLIHelper::CopyAndDelete(a + L"/f.idx", b + L"/f.idx"));
    EXPECT_FALSE(plat::PathExists(a + L"/f.idx"));
    EXPECT_EQ("table", Read(b + L"/f.idx"));
    EXPECT_NE(0u, BLIHelper::CopyAndDelete(a + L"/f.idx", b + L"/g.idx"));
    EXPECT_FALSE(plat::PathExists(b + L"/g.idx"));
}

// The chain is CoreFuncs': the folders linked through their signatures, each
// with one backslash, appended to what the list held.
TEST(BLIHelperIndex, DestinationChainThroughTheSignatures) {
    const std::wstring plain = W(nox_test::MakeTempFolder("plain"));
    const std::wstring first = W(nox_test::MakeTempFolder("first"));
    const std::wstring second = W(nox_test::MakeTempFolder("second"));
    std::vector<std::wstring> folders;
    // A folder that is no backup destination has no chain.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), BLIHelper::GetAllBackupDestinations(plain, folders));
    EXPECT_TRUE(folders.empty());

    ASSERT_EQ(0u, QxInitBackupDestForBackend(first.c_str(), L"", L"", L""));
    EXPECT_EQ(0u, BLIHelper::GetAllBackupDestinations(first, folders));
    EXPECT_EQ(std::vector<std::wstring>{first + L"\\"}, folders);

    NET_CONN_INFO current{}, former{};
    SetNetConnField(current.szDestPath, second);
    SetNetConnField(former.szDestPath, first);
    ASSERT_EQ(0u, QxUpdateBackupDevSig(&current, &former, 0));
    for (const std::wstring& member : {first, second + L"\\"}) {
        folders = {L"kept"};
        EXPECT_EQ(0u, BLIHelper::GetAllBackupDestinations(member, folders));
        EXPECT_EQ((std::vector<std::wstring>{L"kept", first + L"\\", second + L"\\"}), folders);
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), BLIHelper::GetAllBackupDestinations(L"", folders));

    // An empty chain is -1.
    const auto previous = BLIHelper::SetGetAllBackupDestinationsForTesting(
        [](const std::wstring&, std::vector<std::wstring>&) -> DWORD { return ERROR_SUCCESS; });
    folders.clear();
    EXPECT_EQ(0xFFFFFFFFu, BLIHelper::GetAllBackupDestinations(first, folders));
    EXPECT_TRUE(folders.empty());
    BLIHelper::SetGetAllBackupDestinationsForTesting(previous);
}

TEST(StorePaths, FolderParts) {
    const struct {
        std::wstring (*part)(const std::wstring&);
        const wchar_t* path;
        const wchar_t* want;
    } cases[] = {
        {GetUpperFolder, L"D:\\B\\VStore\\S0000000001\\", L"D:\\B\\"},
        {GetUpperFolder, L"D:\\B\\VStore\\S0000000001", L"D:\\B\\"},
        {GetUpperFolder, L"/x/y\\z", L"/x/"},
        {GetUpperFolder, L"D:\\B", L""},
        {GetFolderOfPath, L"D:\\B\\S1\\disk.Nox", L"D:\\B\\S1\\"},
        {GetFileNameOfPath, L"D:\\B\\S1\\disk.Nox", L"disk.Nox"},
        {GetFolderOfPath, L"disk.Nox", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, c.part(c.path)) << c.path;
    std::wstring root;
    EXPECT_EQ(0u, GetInstallRoot(root));
    ASSERT_FALSE(root.empty());
    EXPECT_TRUE(root.back() == L'\\' || root.back() == L'/');
}

}  // namespace
