// The session object: sessions listed in number order across a chain, found
// by number (newest folder first, also while a purge holds them), their
// versions, the folder scan, and index files whose text is refused (outside
// the destination, or another session's folder).
#include <gtest/gtest.h>

#include <algorithm>

#include "Errors.h"
#include "SessFixtures.h"
#include "Sessions/QorSession.h"

using namespace sess_fix;

namespace {

class QorSessionTest : public ::testing::Test {
protected:
    // A, B and C linked one after the other.
    void MakeChain() {
        a_ = drive_.Folder(L"A");
        b_ = drive_.Folder(L"B");
        c_ = drive_.Folder(L"C");
        LinkChain({a_, b_, c_});
    }
    Drive drive_;
    CModuleLog log_{L"CoreFuncs"};
    QxSess sess_{&log_};
    std::wstring a_, b_, c_;
};

TEST_F(QorSessionTest, ListsSessionsInNumberOrderAcrossTheChain) {
    MakeChain();
    // Made out of order, with numbers whose text order differs from their value.
    AddSess(a_, 12);
    AddSess(a_, 2, L"Incremental");
    AddSess(a_, 1);
    AddSess(b_, 20);
    AddSess(b_, 3);
    AddSess(c_, 3);  // the same number in a newer folder
    const std::vector<std::wstring> expected = {
        Join(a_, SessRel(1)), Join(a_, SessRel(2)),  Join(a_, SessRel(12)),
        Join(b_, SessRel(3)), Join(b_, SessRel(20)), Join(c_, SessRel(3)),
    };
    for (const std::wstring& start : {a_, b_, c_ + L"\\"}) {
        SCOPED_TRACE(plat::ToUtf8(start));
        std::vector<std::wstring> list{L"kept"};
        ASSERT_EQ(0u, sess_.GetSessPath(start, list));
        ASSERT_EQ(expected.size() + 1, list.size());
        EXPECT_EQ(L"kept", list[0]);  // the list is appended to, never cleared
        EXPECT_EQ(expected, std::vector<std::wstring>(list.begin() + 1, list.end()));
    }
    // The export gives the same list.
    const NET_CONN_INFO conn = Conn(b_);
    std::vector<std::wstring> viaExport;
    ASSERT_EQ(0u, QxGetSess(&conn, viaExport));
    EXPECT_EQ(expected, viaExport);

    // One folder alone.
    std::vector<std::wstring> one;
    ASSERT_EQ(0u, sess_.GetSpecifiedSessPath(b_, one));
    EXPECT_EQ((std::vector<std::wstring>{Join(b_, SessRel(3)), Join(b_, SessRel(20))}), one);

    // By number: the newest folder that holds it wins.
    std::wstring sessPath, root;
    ASSERT_EQ(0u, sess_.GetSessPathByNum(a_, 3, sessPath, root, FALSE));
    EXPECT_EQ(Join(c_, SessRel(3)), sessPath);
    EXPECT_TRUE(plat::EqualsNoCase(root.substr(0, c_.size()), c_));
    ASSERT_EQ(0u, QxGetSessPathByNo(a_, 12, root, sessPath, FALSE));
    EXPECT_EQ(Join(a_, SessRel(12)), sessPath);
    EXPECT_NE(0u, sess_.GetSessPathByNum(a_, 99, sessPath, root, FALSE));
    EXPECT_TRUE(sessPath.empty());
    EXPECT_TRUE(root.empty());
}

TEST_F(QorSessionTest, FoldersWithoutSessions) {
    MakeChain();
    std::vector<std::wstring> list;
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), sess_.GetSessPath(a_, list));
    AddSess(b_, 4);
    // A folder without "Index" is skipped by the chain listing...
    ASSERT_EQ(0u, sess_.GetSessPath(a_, list));
    EXPECT_EQ(1u, list.size());
    // ...but fails the listing of that folder alone.
    list.clear();
    EXPECT_NE(0u, sess_.GetSpecifiedSessPath(a_, list));
    EXPECT_TRUE(list.empty());
    // A folder that is no destination at all.
    const std::wstring plain = drive_.Folder(L"Plain");
    EXPECT_NE(0u, sess_.GetSessPath(plain, list));
}

TEST_F(QorSessionTest, APurgedSessionIsFoundByThePurgeLookup) {
    MakeChain();
    AddSess(b_, 6);
    const std::wstring sess7 = AddSess(b_, 7);
    std::wstring sessPath, root;
    EXPECT_EQ(0u, sess_.CheckSessPurgeState(sess7));
    // The purge sets the index file aside in its first, then its second step.
    const std::wstring index = SessionIndexFilePath(b_, 7);
    for (const wchar_t* step : {L".idx_step1", L".idx_step2"}) {
        SCOPED_TRACE(plat::ToUtf8(step));
        const std::wstring aside = Join(Join(b_, L"ToPurge"), std::wstring(L"S0000000007") + step);
        ASSERT_EQ(0u, plat::CreateDirectoryTree(Join(b_, L"ToPurge")));
        ASSERT_EQ(0u, plat::Fs().Rename(plat::PathExists(index) ? index : sessPath, aside, false));
        sessPath = aside;
        std::wstring found;
        EXPECT_NE(0u, sess_.GetSessPathByNum(c_, 7, found, root, FALSE));
        EXPECT_TRUE(found.empty());
        ASSERT_EQ(0u, sess_.GetSessPathByNum(c_, 7, found, root, TRUE));
        EXPECT_EQ(Join(b_, SessRel(7)), found);
        EXPECT_EQ(0u, QxGetSessPathByNo(a_, 7, root, found, TRUE));
        EXPECT_EQ(1u, sess_.CheckSessPurgeState(sess7));
        EXPECT_EQ(1u, sess_.CheckSessPurgeState(sess7 + L"\\"));
        // The listing no longer shows it.
        std::vector<std::wstring> list;
        ASSERT_EQ(0u, sess_.GetSessPath(a_, list));
        EXPECT_EQ(std::vector<std::wstring>{Join(b_, SessRel(6))}, list);
        // The purge lookup of the one folder, as GetSessInfoByNum gives it.
        list.clear();
        ASSERT_EQ(0u, sess_.GetSessInfoByNum(b_, 7, list, TRUE));
        ASSERT_EQ(3u, list.size());
        EXPECT_EQ(aside, list[0]);
    }
    // Looked for in the destination's "ToPurge", not in "VStore\ToPurge".
    EXPECT_EQ(0u, sess_.CheckSessPurgeState(Join(b_, SessRel(6))));
    EXPECT_NE(0u, sess_.GetSessPathByNum(a_, 6, sessPath, root, TRUE));
}

TEST_F(QorSessionTest, IndexTextIsAcceptedOnlyAsARelativePathInsideTheDestination) {
    MakeChain();
    AddSess(a_, 1);
    struct Case {
        const wchar_t* text;
        bool accepted;
    } cases[] = {
        {L"VStore\\S0000000002", true},
        {L"\\VStore\\S0000000002", true},  // a leading separator still names a folder inside
        {L"VStore/S0000000002", true},
        {L"C:\\Windows", false},
        {L"C:Windows", false},
        {L"\\\\server\\share\\VStore", false},
        {L"..\\..\\Other\\VStore\\S0000000002", false},
        {L"VStore\\..\\..\\Other", false},
        {L"/VStore/S0000000002", true},
        {L"//server/share/VStore", false},
        {L"", false},
        {L"..", false},
        {L"VStore\\S0000000001", false},  // session 1's folder, named by session 2's file
        {L"VStore\\Other", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.text));
        WriteIndex(a_, 2, c.text);
        std::wstring sessPath, root;
        const DWORD rc = sess_.GetSessPathByNum(a_, 2, sessPath, root, FALSE);
        std::vector<std::wstring> list;
        ASSERT_EQ(0u, sess_.GetSessPath(a_, list));
        if (c.accepted) {
            EXPECT_EQ(0u, rc);
            std::replace(sessPath.begin(), sessPath.end(), L'/', L'\\');
            EXPECT_EQ(Join(a_, L"VStore\\S0000000002"), sessPath);
            EXPECT_EQ(2u, list.size());
        } else {
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), rc);
            EXPECT_TRUE(sessPath.empty());
            EXPECT_EQ(std::vector<std::wstring>{Join(a_, SessRel(1))}, list);  // skipped, the others listed
        }
    }
}

TEST_F(QorSessionTest, IndexTextLengthAndTerminator) {
    MakeChain();
    // Only the first 259 characters are read: a text of 259 that ends in the
    // session's folder is taken, a longer one is cut and no longer names it.
    const std::wstring fits = L"VStore\\" + std::wstring(240, L'x') + L"\\S0000000001";
    ASSERT_EQ(259u, fits.size());
    WriteIndex(a_, 1, fits);
    std::wstring sessPath, root;
    ASSERT_EQ(0u, sess_.GetSessPathByNum(a_, 1, sessPath, root, FALSE));
    EXPECT_EQ(Join(a_, fits), sessPath);
    WriteIndex(a_, 1, L"VStore\\" + std::wstring(241, L'x') + L"\\S0000000001");
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), sess_.GetSessPathByNum(a_, 1, sessPath, root, FALSE));
    // A zero character ends the text.
    WriteIndexBytes(a_, L"Index", L"S0000000001.idx",
                    plat::ToUtf16LeBytes(SessRel(1)) + std::string(2, '\0') + plat::ToUtf16LeBytes(L"\\..\\..\\x"));
    ASSERT_EQ(0u, sess_.GetSessPathByNum(a_, 1, sessPath, root, FALSE));
    EXPECT_EQ(Join(a_, SessRel(1)), sessPath);
}

TEST_F(QorSessionTest, LastSessionIsTheNewestWithItsInformationFile) {
    MakeChain();
    AddSess(a_, 1);
    AddSess(b_, 2);
    AddSess(b_, 12, nullptr);  // no BackupInfo.XML
    std::wstring last;
    ASSERT_EQ(0u, sess_.GetLastSessPath(a_, last));
    EXPECT_EQ(Join(b_, SessRel(2)), last);
    AddSess(c_, 3);
    ASSERT_EQ(0u, sess_.GetLastSessPath(a_, last));
    EXPECT_EQ(Join(c_, SessRel(3)), last);
    ASSERT_EQ(0u, plat::Fs().Delete(Join(Join(c_, SessRel(3)), L"BackupInfo.XML")));
    ASSERT_EQ(0u, plat::Fs().Delete(Join(Join(b_, SessRel(2)), L"BackupInfo.XML")));
    ASSERT_EQ(0u, sess_.GetLastSessPath(c_, last));
    EXPECT_EQ(Join(a_, SessRel(1)), last);
    ASSERT_EQ(0u, plat::Fs().Delete(Join(Join(a_, SessRel(1)), L"BackupInfo.XML")));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), sess_.GetLastSessPath(c_, last));
    EXPECT_TRUE(last.empty());
}

TEST_F(QorSessionTest, SessionFullAndVersions) {
    MakeChain();
    const std::wstring full = AddSess(a_, 1, L"FULL");
    const std::wstring inc = AddSess(a_, 2, L"Incremental");
    EXPECT_TRUE(sess_.IsSessionFull(full));
    EXPECT_TRUE(sess_.IsSessionFull(full + L"\\"));
    EXPECT_FALSE(sess_.IsSessionFull(inc));
    SetLastError(0);
    EXPECT_FALSE(sess_.IsSessionFull(Join(a_, L"VStore\\S0000000009")));
    EXPECT_NE(0u, GetLastError());

    struct Case {
        const wchar_t* version;
        DWORD major, minor;
        int32_t result;
    } cases[] = {{L"1.9", 1, 9, -1}, {L"2.0", 2, 0, -1}, {L"2.1", 2, 1, 0},
                 {L"2.2", 2, 2, 1},  {L"3.0", 3, 0, 1},  {L"x", 0, 0, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.version));
        BackupInfoRecord r = SessRecord(3);
        r.Version = c.version;
        AddSess(b_, 3, &r);
        DWORD major = 9, minor = 9;
        ASSERT_EQ(0u, sess_.GetSessVerByNo(a_, 3, major, minor));
        EXPECT_EQ(c.major, major);
        EXPECT_EQ(c.minor, minor);
        int32_t result = 5;
        ASSERT_EQ(0u, sess_.CheckSessVerByNo(a_, 3, result));
        EXPECT_EQ(c.result, result);
    }
    DWORD major = 0, minor = 0;
    GetSessVer(&major, &minor);
    EXPECT_EQ(2u, major);
    EXPECT_EQ(1u, minor);
    EXPECT_EQ(L"2.1", GetSessVerStr());
}

TEST_F(QorSessionTest, SessionInfoByNumberAndTheConnectionRecord) {
    MakeChain();
    AddSess(a_, 5);
    AddSess(c_, 8);
    std::vector<std::wstring> list{L"x"};
    ASSERT_EQ(0u, sess_.GetSessInfoByNum(a_, 5, list, FALSE));
    EXPECT_EQ((std::vector<std::wstring>{L"x", SessionIndexFilePath(a_, 5), Join(a_, SessRel(5)),
                                         Join(a_, L"Catalog\\S0000000005")}),
              list);
    EXPECT_NE(0u, sess_.GetSessInfoByNum(a_, 6, list, FALSE));
    EXPECT_EQ(4u, list.size());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), sess_.GetSessInfoByNum(L"", 5, list, FALSE));

    NET_CONN_INFO conn;
    std::wstring sessPath;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), sess_.GetSessPathByNumEx(a_, 0, sessPath, &conn, FALSE));
    // Held by the oldest folder: its record comes from the next folder's Prev link.
    ASSERT_EQ(0u, sess_.GetSessPathByNumEx(c_, 5, sessPath, &conn, FALSE));
    EXPECT_EQ(Join(a_, SessRel(5)), sessPath);
    EXPECT_FALSE(NetConnField(conn.szDestPath).empty());
    // Held by the newest folder: from the older neighbour's Next link.
    ASSERT_EQ(0u, sess_.GetSessPathByNumEx(a_, 8, sessPath, &conn, FALSE));
    EXPECT_EQ(Join(c_, SessRel(8)), sessPath);
    EXPECT_FALSE(NetConnField(conn.szDestPath).empty());
    // A chain of one folder: only the path.
    const std::wstring solo = drive_.Folder(L"Solo");
    LinkChain({solo});
    AddSess(solo, 1);
    SetNetConnField(conn.szUserName, L"someone");
    ASSERT_EQ(0u, sess_.GetSessPathByNumEx(solo, 1, sessPath, &conn, FALSE));
    EXPECT_EQ(solo, NetConnField(conn.szDestPath));
    EXPECT_TRUE(NetConnField(conn.szUserName).empty());
}

TEST_F(QorSessionTest, SessionFoldersFoundByScanningVStore) {
    MakeChain();
    const std::wstring vstore = Join(a_, L"VStore");
    for (const wchar_t* name : {L"S0000000010", L"s0000000002", L"S000000003", L"S00000000x4", L"S0000000005.bak"})
        ASSERT_EQ(0u, plat::CreateDirectoryTree(Join(vstore, name)));
    ASSERT_EQ(0u, plat::WriteFileAtomic(Join(vstore, L"S0000000001"), "a file"));
    std::vector<std::wstring> list{Join(vstore, L"S0000000007")};
    ASSERT_EQ(0u, sess_.GetSessFromSpecificDest(a_ + L"\\", list));
    EXPECT_EQ((std::vector<std::wstring>{Join(vstore, L"s0000000002"), Join(vstore, L"S0000000007"),
                                         Join(vstore, L"S0000000010")}),
              list);
    EXPECT_NE(0u, sess_.GetSessFromSpecificDest(b_, list));
}

TEST(QorSessionFactory, CreatesAndReleases) {
    IQxSess* sess = reinterpret_cast<IQxSess*>(1);
    ASSERT_EQ(0u, QxCreateIQxSess(nullptr, &sess));
    ASSERT_NE(nullptr, sess);
    std::vector<std::wstring> list;
    EXPECT_NE(0u, sess->GetSessPath(L"", list));  // no log: nothing is written, nothing breaks
    QxReleaseIQxSess(sess);
    QxReleaseIQxSess(nullptr);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxCreateIQxSess(nullptr, nullptr));
}

}  // namespace
