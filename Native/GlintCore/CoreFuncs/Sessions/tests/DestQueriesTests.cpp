// Destination queries: the chain as a multi-string and as records, the
// destination GUID of a folder, and the compression level of the latest backup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "Errors.h"
#include "Helpers.h"
#include "SessFixtures.h"
#include "Sessions/DestQueries.h"

using namespace sess_fix;

namespace {

using DestQueriesTest = TwoFolderChain;

TEST_F(DestQueriesTest, ChainAsAMultiString) {
    std::vector<std::wstring> folders;
    CQorGlintDev dev;
    ASSERT_EQ(0u, dev.GetAllBackupDestinationsEx(b_.c_str(), folders));
    ASSERT_EQ(2u, folders.size());
    wchar_t* list = reinterpret_cast<wchar_t*>(1);
    DWORD chars = 0;
    ASSERT_EQ(0u, QxGetAllBackupDestinations(b_.c_str(), &list, &chars));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(folders[0].size() + folders[1].size() + 3, chars);
    std::wstring expected = folders[0] + L'\0' + folders[1] + L'\0' + L'\0';
    EXPECT_EQ(expected, std::wstring(list, chars));
    std::free(list);
    // Without the length.
    ASSERT_EQ(0u, QxGetAllBackupDestinations(a_.c_str(), &list, nullptr));
    EXPECT_EQ(folders[0], std::wstring(list));
    std::free(list);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxGetAllBackupDestinations(L"", &list, &chars));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxGetAllBackupDestinations(a_.c_str(), nullptr, &chars));
}

TEST_F(DestQueriesTest, ATrackingFailureIsNoSuccess) {
    // The walk fails before it meets an unreachable folder (the start folder
    // is no destination): no drive type to answer with, so the walk's error.
    const NET_CONN_INFO conn = Conn(drive_.Folder(L"Plain"));
    NET_CONN_INFO unreachable;
    ZeroNetConnInfo(unreachable);
    std::vector<NET_CONN_INFO> records(1);
    SetNetConnField(records[0].szDestPath, L"S:\\Candidate");
    SetLastError(0);
    const DWORD rc = DRGetAllBackupDestinations(&conn, records, &unreachable, nullptr);
    EXPECT_NE(0u, rc);
    EXPECT_EQ(rc, GetLastError());
    ASSERT_EQ(1u, records.size());  // the caller's records are left as they were
    EXPECT_EQ(L"S:\\Candidate", NetConnField(records[0].szDestPath));
}

TEST_F(DestQueriesTest, ChainAsRecords) {
    const NET_CONN_INFO conn = Conn(b_);
    NET_CONN_INFO unreachable;
    ZeroNetConnInfo(unreachable);
    std::vector<NET_CONN_INFO> records;
    ASSERT_EQ(0u, DRGetAllBackupDestinations(&conn, records, &unreachable, nullptr));
    ASSERT_EQ(2u, records.size());
    std::wstring first = NetConnField(records[0].szDestPath), second = NetConnField(records[1].szDestPath);
    TrimTrailingSlash(first);
    TrimTrailingSlash(second);
    EXPECT_TRUE(plat::EqualsNoCase(a_, first)) << plat::ToUtf8(first);
    EXPECT_TRUE(plat::EqualsNoCase(b_, second)) << plat::ToUtf8(second);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              DRGetAllBackupDestinations(nullptr, records, &unreachable, nullptr));
}

TEST_F(DestQueriesTest, DestinationGuidAndSessions) {
    wchar_t text[37] = {};
    ASSERT_EQ(0u, QxReadDestinationSig((a_ + L"\\").c_str(), text, 37));
    EXPECT_EQ(36u, std::wcslen(text));
    // The GUID of the folder's own signature header.
    std::unique_ptr<CDevSigFile> sig;
    ASSERT_EQ(0u, CDevSigFile::Open(DevSigPathOf(a_), DevSigOpen::Read, &sig));
    QORGLINT_DEV_HEADER header{};
    CQorGlintDev dev;
    ASSERT_EQ(0u, dev.ReadFileHeader(*sig, &header));
    std::wstring expected;
    GuidToWStr(header.destGuid, expected);
    EXPECT_EQ(expected, std::wstring(text));
    for (wchar_t c : std::wstring(text)) EXPECT_TRUE(c == L'-' || (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'));
    wchar_t small[10];
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), QxReadDestinationSig(a_.c_str(), small, 10));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxReadDestinationSig(a_.c_str(), nullptr, 37));
    EXPECT_NE(0u, QxReadDestinationSig(drive_.Folder(L"Plain").c_str(), text, 37));

    EXPECT_FALSE(QxCheckDestContainBackup(a_));
    AddSess(a_, 1);
    EXPECT_TRUE(QxCheckDestContainBackup(a_));
}

TEST_F(DestQueriesTest, CompressionLevelOfTheLatestBackup) {
    Store store;
    const NET_CONN_INFO conn = Conn(a_);
    SetLastError(99);
    EXPECT_FALSE(IsCompressLevelChanged(&conn, 6));  // a first backup
    EXPECT_EQ(0u, GetLastError());
    struct Case {
        const wchar_t* latest;
        DWORD level;
        BOOL changed;
    } cases[] = {{L"6", 6, FALSE}, {L"6", 9, TRUE}, {L"0", 0, FALSE}, {L"abc", 0, FALSE}, {L"0", 1, TRUE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.latest));
        BackupInfoRecord r = SessRecord(2);
        r.BackupDetail.CompressType = c.latest;
        AddSess(a_, 2, &r);
        EXPECT_EQ(c.changed, IsCompressLevelChanged(&conn, c.level));
        EXPECT_EQ(0u, GetLastError());
    }
    // The newest folder's session is the latest.
    BackupInfoRecord r = SessRecord(3);
    r.BackupDetail.CompressType = L"9";
    AddSess(b_, 3, &r);
    EXPECT_FALSE(IsCompressLevelChanged(&conn, 9));
    // An unreadable information file: no answer, the reason in the last error.
    ASSERT_EQ(0u, plat::WriteFileAtomic(Join(Join(b_, SessRel(3)), L"BackupInfo.XML"), "not xml"));
    EXPECT_FALSE(IsCompressLevelChanged(&conn, 9));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
    EXPECT_FALSE(IsCompressLevelChanged(nullptr, 9));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(0, store.live);
}

TEST_F(DestQueriesTest, SharesUnderANetworkServer) {
    plat::PathMap::SetShare(L"qsrv", L"bk", nox_test::MakeTempFolder("share1"));
    plat::PathMap::SetShare(L"qsrv", L"data", nox_test::MakeTempFolder("share2"));
    std::vector<std::wstring> shares{L"kept"};
    const NET_CONN_INFO server = Conn(L"\\\\qsrv");
    const DWORD rc = QxGetSharedResource(&server, shares);
    if (rc == 0) {
        std::sort(shares.begin() + 1, shares.end());
        EXPECT_EQ((std::vector<std::wstring>{L"kept", L"\\\\qsrv\\bk", L"\\\\qsrv\\data"}), shares);
    } else {
        EXPECT_EQ(1u, shares.size());  // a failure appends nothing
    }
    const NET_CONN_INFO unknown = Conn(L"\\\\nosuchsrv");
    EXPECT_NE(0u, QxGetSharedResource(&unknown, shares));
    EXPECT_NE(0u, QxGetSharedResource(nullptr, shares));
    plat::PathMap::RemoveShare(L"qsrv", L"bk");
    plat::PathMap::RemoveShare(L"qsrv", L"data");
}

TEST_F(DestQueriesTest, LocalVolumesOfTheChain) {
    std::vector<std::wstring> volumes{L"cleared"};
    const DWORD rc = QxGetLocalDestVolPath(b_, volumes);
    // Drive folders inside a file system are no volume roots here; a chain
    // that lies on real volumes gives their GUID paths.
    if (rc == 0) {
        for (const std::wstring& v : volumes) EXPECT_EQ(0u, v.rfind(L"\\\\?\\Volume{", 0)) << plat::ToUtf8(v);
    } else {
        EXPECT_TRUE(volumes.empty());
    }
    EXPECT_NE(0u, QxGetLocalDestVolPath(L"", volumes));
}

}  // namespace
