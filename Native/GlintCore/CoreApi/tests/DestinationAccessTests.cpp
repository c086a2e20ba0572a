// The destination access exports and the path and time helpers.
#include <gtest/gtest.h>

#include <ctime>

#include "CoreApiDestinationAccess.h"
#include "CoreApiTestSupport.h"
#include "CoreFuncsDestinations.h"
#include "Files.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

TEST(DestinationAccess, FoldersChainsSessionsAndSizes) {
    const std::string dir = nox_test::MakeTempFolder("access");
    EXPECT_EQ(0u, QxCheckSessExist(plat::FromUtf8(dir).c_str(), 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(0u, QxCheckSessExist(plat::FromUtf8(dir).c_str(), 3));
    EXPECT_NE(0u, GetLastError());

    nox_test::WriteHostFile(dir + "/file", "x");
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxCreateDir(plat::FromUtf8(dir + "/file").c_str(), L"sub"));
    EXPECT_FALSE(plat::PathExists(plat::FromUtf8(dir + "/file/sub")));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), QxCreateDir(plat::FromUtf8(dir).c_str(), L"..\\escape"));
    EXPECT_EQ(0u, QxCreateDir(plat::FromUtf8(dir).c_str(), L"sub"));
    EXPECT_TRUE(plat::IsDirectory(plat::FromUtf8(dir + "/sub")));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), QxCreateDir(plat::FromUtf8(dir).c_str(), L"sub"));

    uint64_t total = 0, freeBytes = 0;
    EXPECT_EQ(0u, GetDestSize(plat::FromUtf8(dir + "/").c_str(), &total, &freeBytes));
    EXPECT_GT(total, 0u);
    EXPECT_LE(freeBytes, total);

    // A destination without a link in the asked direction: 1 and a zeroed end record.
    IQorGlintDev* dev = nullptr;
    ASSERT_EQ(0u, CreateIQorGlintDev(&dev));
    const NET_CONN_INFO dest = coreapi_test::Conn(dir + "/sub");
    ASSERT_EQ(0u, dev->InitBackupDev(&dest, nullptr, 0));
    dev->Release();
    NET_CONN_INFO end = coreapi_test::Conn("garbage"), work{};
    EXPECT_EQ(1u, QxCheckDestChainAccess(&dest, &end, &work, 1));
    EXPECT_EQ(L"", NetConnField(end.szDestPath));

    NET_CONN_INFO copy{};
    NET_CONN_INFO withUser = coreapi_test::Conn(dir);
    SetNetConnField(withUser.szUserName, L"alice");
    ASSERT_EQ(0u, QxInitDestForCopySes(&withUser, L"D:\\dest\\VStore\\S0000000004\\", L"host:01", &copy));
    EXPECT_EQ(L"CopyOfS0000000004Fromhost-01", plat::FileNamePart(NetConnField(copy.szDestPath)));
    EXPECT_EQ(L"alice", NetConnField(copy.szUserName));
}

TEST(PathExports, LengthsDosTimesAndGuidPaths) {
    DWORD length = 0;
    QxGetPathMaxLength(&length);
    EXPECT_EQ(170u, length);
    QxGetPathMaxLength(nullptr);
    QxGetVSpherePathMaxLength(&length);
    EXPECT_EQ(170u, length);

    // 2013-05-03 12:00:10 as a DOS date and time.
    DWORD dos = ((2013u - 1980u) << 25) | (5u << 21) | (3u << 16) | (12u << 11) | (0u << 5) | 5u;
    ASSERT_EQ(1u, QxConvertDosTimeToUTC(&dos));
    std::tm tm{};
    tm.tm_year = 113, tm.tm_mon = 4, tm.tm_mday = 3, tm.tm_hour = 12, tm.tm_sec = 10;
    const uint64_t ms = static_cast<uint64_t>(::timegm(&tm)) * 1000;
    EXPECT_EQ(static_cast<DWORD>(ms), dos);
    EXPECT_EQ(0u, QxConvertDosTimeToUTC(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

    std::wstring out;
    EXPECT_EQ(0u, QxGetMntFromVolumeGuid(L"C:\\data", out));
    EXPECT_EQ(L"C:\\data", out);

    const std::string dir = nox_test::MakeTempFolder("spell");
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::FromUtf8(dir + "/MixedCase")));
    EXPECT_EQ(0u, QxGetActualPathName(plat::FromUtf8(dir + "/mixedcase\\"), out));
    EXPECT_EQ(L"MixedCase", plat::FileNamePart(out));
}

}  // namespace
