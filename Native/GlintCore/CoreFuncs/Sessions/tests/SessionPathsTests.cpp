// Session paths: the folders built from a session found on its chain, the
// grammar of session and granular catalog paths, and the sub-session of a
// volume path (mount points match at the start of the path only).
#include <gtest/gtest.h>

#include "Errors.h"
#include "SessFixtures.h"
#include "Sessions/CatalogInfo.h"
#include "Sessions/QorSession.h"
#include "Sessions/SessionPaths.h"

using namespace sess_fix;

namespace {

BackupInfoRootItem Item(const std::wstring& type, const std::wstring& mounts, const std::wstring& guid,
                        const std::wstring& sub) {
    BackupInfoRootItem i;
    i.Type = type;
    i.MountPoints = mounts;
    i.GUID = guid;
    i.SubSessNo = sub;
    i.DisplayName = L"name of " + sub;
    return i;
}

using SessionPathsTest = TwoFolderChain;

TEST(SessionPathGrammar, ParseSessionPath) {
    struct Case {
        const wchar_t* path;
        DWORD rc;
        const wchar_t* dest;
        DWORD num;
    } cases[] = {
        {L"E:\\bk\\VStore\\S0000000012", 0, L"E:\\bk", 12},
        {L"E:\\bk\\VStore\\S0000000012\\", 0, L"E:\\bk", 12},
        {L"E:\\bk\\VStore\\S0000000012\\disk.vhd", 0, L"E:\\bk", 12},
        {L"\\\\srv\\share\\bk\\Catalog\\S0000000003\\GRT_1\\x.cat", 0, L"\\\\srv\\share\\bk", 3},
        {L"E:\\bk\\VStore\\x\\Catalog\\S0000000004", 0, L"E:\\bk", 777},  // parsed at "\VStore\"
        {L"E:\\bk\\VStore\\Sx", 0, L"E:\\bk", 777},                       // number left untouched
        {L"E:\\bk\\\\VStore\\S0000000001", 0, L"E:\\bk", 1},
        {L"E:\\bk\\vstore\\S0000000012", kSessPathInvalidArg, L"", 777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.path));
        std::wstring dest;
        DWORD num = 777;
        EXPECT_EQ(c.rc, QxParseSessionPath(c.path, &dest, &num));
        EXPECT_EQ(c.dest, dest);
        EXPECT_EQ(c.num, num);
        EXPECT_EQ(c.rc, QxParseSessionPath(c.path, nullptr, nullptr));
    }
    EXPECT_EQ(kSessPathInvalidArg, QxParseSessionPath(nullptr, nullptr, nullptr));
}

TEST(SessionPathGrammar, ParseGrtCatalogPath) {
    std::wstring dest;
    DWORD num = 0, sub = 0;
    EXPECT_EQ(0u, QxParseGRTCatalogPath(L"E:\\bk\\Catalog\\S0000000003\\GRT_2\\x.cat", &dest, &num, &sub, nullptr));
    EXPECT_EQ(L"E:\\bk", dest);
    EXPECT_EQ(3u, num);
    EXPECT_EQ(2u, sub);
    for (const wchar_t* bad :
         {L"E:\\bk\\Catalog\\S0000000003\\GRT_0\\x.cat", L"E:\\bk\\Catalog\\S0000000000\\GRT_1\\x",
          L"E:\\bk\\VStore\\S0000000003\\GRT_1\\x", L"E:\\bk\\Catalog\\S0000000003\\x.cat", L"E:\\bk\\Catalog\\"}) {
        SCOPED_TRACE(plat::ToUtf8(bad));
        EXPECT_EQ(kSessPathInvalidArg, QxParseGRTCatalogPath(bad, &dest, &num, &sub, nullptr));
    }
    EXPECT_EQ(kSessPathInvalidArg, QxParseGRTCatalogPath(nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(SessionPathGrammar, MountPointsMatchAtTheStartOfThePathOnly) {
    struct Case {
        const wchar_t* path;
        const wchar_t* mount;
        bool match;
    } cases[] = {
        {L"C:\\Data\\x", L"C:\\", true},
        {L"C:\\Data\\x", L"C:\\Data", true},
        {L"c:\\data\\x", L"C:\\Data\\", true},
        {L"C:\\Data", L"C:\\Data", true},
        {L"C:\\Database\\x", L"C:\\Data", false},
        {L"D:\\x", L"D:", true},
        {L"X:\\mnt\\C:\\file", L"C:\\", false},
        {L"\\\\?\\Volume{1}\\f", L"\\\\?\\Volume{1}\\", true},
        {L"C:\\x", L"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(std::wstring(c.path) + L" on " + c.mount));
        EXPECT_EQ(c.match, PathIsUnderMountPoint(c.path, c.mount));
    }
}

TEST_F(SessionPathsTest, FoldersOfASessionFoundOnItsChain) {
    AddSess(a_, 5);
    std::wstring out = L"kept";
    // The session lies in the older folder although the newer one is named.
    ASSERT_EQ(0u, QxGetCurrentBackupDestination(out, b_.c_str(), 5));
    EXPECT_EQ(a_ + L"\\", out);
    ASSERT_EQ(0u, QxGetSessionDataFullPath(out, b_.c_str(), 5));
    EXPECT_EQ(a_ + L"\\VStore\\S0000000005", out);
    ASSERT_EQ(0u, QxGetExchBinDirectory(out, b_.c_str(), 5));
    EXPECT_EQ(a_ + L"\\VStore\\S0000000005\\ExchBin", out);
    ASSERT_EQ(0u, QxGetSessionCatalogFullPath(out, b_.c_str(), 5));
    EXPECT_EQ(a_ + L"\\Catalog\\S0000000005", out);
    ASSERT_EQ(0u, QxGetSessionIndexFullPath(out, b_.c_str(), 5));
    EXPECT_EQ(a_ + L"\\Index", out);
    ASSERT_EQ(0u, QxGetSessionGRTCatalogFullPath(out, b_.c_str(), 5, 3));
    EXPECT_EQ(a_ + L"\\Catalog\\S0000000005\\GRT_3", out);

    // Conversions look the session up again on the chain.
    ASSERT_EQ(0u, QxGetCatalogPathFromSessPath(out, (b_ + L"\\VStore\\S0000000005").c_str()));
    EXPECT_EQ(a_ + L"\\Catalog\\S0000000005", out);
    ASSERT_EQ(0u, QxGetSessPathFromCatalogPath(out, (b_ + L"\\Catalog\\S0000000005\\GRT_1\\x").c_str()));
    EXPECT_EQ(a_ + L"\\VStore\\S0000000005", out);
    ASSERT_EQ(0u, QxGetExchBinDirectoryBySessPath(out, (a_ + L"\\VStore\\S0000000005").c_str()));
    EXPECT_EQ(a_ + L"\\VStore\\S0000000005\\ExchBin", out);

    // Failures are returned, and out keeps what it held.
    out = L"kept";
    EXPECT_EQ(kSessPathInvalidArg, QxGetSessionGRTCatalogFullPath(out, b_.c_str(), 5, 0));
    EXPECT_EQ(kSessPathInvalidArg, QxGetSessionDataFullPath(out, b_.c_str(), 0));
    EXPECT_EQ(kSessPathInvalidArg, QxGetSessionDataFullPath(out, nullptr, 5));
    EXPECT_EQ(kSessPathInvalidArg, QxGetCatalogPathFromSessPath(out, (b_ + L"\\VStore\\Sx").c_str()));
    EXPECT_EQ(kSessPathInvalidArg, QxGetCatalogPathFromSessPath(out, L"E:\\nothing"));
    EXPECT_NE(0u, QxGetSessionDataFullPath(out, b_.c_str(), 6));
    EXPECT_NE(0u, QxGetCurrentBackupDestination(out, b_.c_str(), 6));
    EXPECT_EQ(L"kept", out);
}

TEST_F(SessionPathsTest, GrtCatalogRecordOfAPath) {
    AddSess(a_, 2);
    const std::wstring grt = a_ + L"\\Catalog\\S0000000002\\GRT_1\\db1";
    std::vector<DB_GRT_INFO> records(2);
    records[0].DBName = L"one";
    records[0].GRTPath = a_ + L"\\Catalog\\S0000000002\\GRT_1\\db0";
    records[1].DBName = L"two";
    records[1].GRTPath = grt;
    ASSERT_EQ(0u, QxSaveDatabaseCatalogInformation(records, a_.c_str(), 2, 1, true, kGrtKindRolePaths));
    DB_GRT_INFO info;
    ASSERT_EQ(0u, QxParseGRTCatalogPath((a_ + L"\\Catalog\\S0000000002\\GRT_1\\DB1").c_str(), nullptr, nullptr, nullptr,
                                        &info));  // compared without case
    EXPECT_EQ(L"two", info.DBName);
    // No record of that path: 0, and the record stays as it was.
    DB_GRT_INFO none;
    none.DBName = L"kept";
    ASSERT_EQ(0u, QxParseGRTCatalogPath((grt + L"x").c_str(), nullptr, nullptr, nullptr, &none));
    EXPECT_EQ(L"kept", none.DBName);
}

TEST_F(SessionPathsTest, SubSessionOfAVolumePath) {
    BackupInfoRecord r = SessRecord(7);
    r.BackupDetail.RootItems = {
        Item(L"Volume", L"C:\\", L"\\\\?\\Volume{c}\\", L"1"),
        Item(L"Volume", L";C:\\Data;;E:\\Mnt\\", L"\\\\?\\Volume{d}\\", L"2"),
        Item(L"Volume", L"D:", L"\\\\?\\Volume{e}\\", L"3"),
        Item(L"Writer", L"F:\\", L"Exchange Writer", L"4"),
    };
    r.BackupDetail.RootItems[0].IsBootVolume = 1;
    AddSess(a_, 7, &r);
    struct Case {
        const wchar_t* path;
        DWORD rc;
        const wchar_t* mount;
        const wchar_t* sub;
    } cases[] = {
        {L"C:\\Data\\x", 0, L"C:\\Data", L"2"},
        {L"c:\\data\\x", 0, L"C:\\Data", L"2"},
        {L"C:\\Database\\x", 0, L"C:", L"1"},
        {L"E:\\Mnt\\f", 0, L"E:\\Mnt", L"2"},
        {L"D:\\f", 0, L"D:", L"3"},
        {L"F:\\f", 0, L"F:", L"4"},  // any item type
        {L"X:\\mnt\\C:\\file", kSessPathNotFound, L"", L""},
        {L"G:\\f", kSessPathNotFound, L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.path));
        SUB_SESSION_INFO info;
        EXPECT_EQ(c.rc, QxGetSubSessionInformation(&info, c.path, b_.c_str(), 7));
        EXPECT_EQ(c.mount, info.MountPoint);
        EXPECT_EQ(c.sub, info.SubSessNo);
    }
    SUB_SESSION_INFO info;
    ASSERT_EQ(0u, QxGetSubSessionInformation(&info, L"C:\\Windows", b_.c_str(), 7));
    EXPECT_TRUE(info.IsBootVolume);
    EXPECT_EQ(L"Volume", info.Type);
    EXPECT_EQ(L"name of 1", info.DisplayName);
    std::wstring guid;
    ASSERT_EQ(0u, QxGetVolumeGUIDForPath(guid, L"C:\\Data\\y", b_.c_str(), 7));
    EXPECT_EQ(L"\\\\?\\Volume{d}\\", guid);
    EXPECT_EQ(kSessPathNotFound, QxGetVolumeGUIDForPath(guid, L"X:\\mnt\\C:\\file", b_.c_str(), 7));
    EXPECT_EQ(kSessPathInvalidArg, QxGetSubSessionInformation(&info, L"C:\\x", b_.c_str(), 0));
    // A session that does not exist: the read's failure, not a match.
    EXPECT_NE(0u, QxGetSubSessionInformation(&info, L"C:\\x", b_.c_str(), 8));
}

TEST(SessionPathTokens, ClearWithoutTokenAndLogHelper) {
    EXPECT_EQ(0u, QxClearGlobalUserToken());
    EXPECT_NE(0u, QxSetGlobalUserToken(reinterpret_cast<HANDLE>(0x7777)));  // not an open handle
    CoreLog(nullptr, 0, 0, L"%s", L"nothing happens");
    CModuleLog log(L"CoreFuncs");
    CoreLog(&log, 5, 3, L"%s: %d", L"CoreLog", 5);
    EXPECT_EQ(L"\\", SessPathJoin(L"", L""));
    EXPECT_EQ(L"\\Index", SessPathJoin(L"", L"Index"));
    EXPECT_EQ(L"E:\\Index", SessPathJoin(L"E:\\", L"Index"));
}

}  // namespace
