// The session facts kept in "BackupInfo.XML": full or not, backup type
// changes (the file stays well-formed and reads back), catalog state, the
// merge check and the backup details of a chain's session.
#include <gtest/gtest.h>

#include <string>

#include "Sessions/SessList.h"
#include "Sessions/tests/SessTestSupport.h"

namespace {

using dest_test::AddSession;

std::wstring SessionFolder(const std::wstring& dest, DWORD n) {
    return plat::JoinPath(dest, plat::Format(L"VStore\\S%010u", n));
}

BackupInfoRecord ReadInfo(const std::wstring& sessionFolder) {
    BackupInfoRecord r;
    EXPECT_EQ(0u, ReadBackupInfoXml(SessBackupInfoPath(sessionFolder).c_str(), &r));
    return r;
}

void WriteInfo(const std::wstring& sessionFolder, const BackupInfoRecord& r) {
    ASSERT_EQ(0u, WriteBackupInfoXml(&r, SessBackupInfoPath(sessionFolder).c_str()));
}

bool IsMissing(DWORD rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

class SessInfoTest : public sess_test::SignedDestTest {
protected:
    void SetUp() override {
        SignedDestTest::SetUp();
        AddSession(dest, 1, L"Full");
        AddSession(dest, 2, L"Incremental");
    }
};

TEST_F(SessInfoTest, FullSessionAnswersByTheBackupTypeAndHandsOutTheRecord) {
    BackupInfoRecord r;
    EXPECT_TRUE(QxIsFullSession(SessionFolder(dest, 1).c_str(), &r));
    EXPECT_EQ(L"1", r.BackupDetail.ID);
    EXPECT_FALSE(QxIsFullSession((SessionFolder(dest, 2) + L"\\").c_str(), nullptr));
    EXPECT_EQ(0u, GetLastError());
    EXPECT_FALSE(QxIsFullSession(SessionFolder(dest, 7).c_str(), nullptr));
    EXPECT_NE(0u, GetLastError()) << "an unreadable file is told apart from an incremental session";
    EXPECT_FALSE(QxIsFullSession(nullptr, nullptr));
}

TEST_F(SessInfoTest, ChangingTheBackupTypeRewritesAWellFormedFileThatReadsBack) {
    const std::wstring folder = SessionFolder(dest, 2);
    BackupInfoRecord before = ReadInfo(folder);
    const struct {
        DWORD type;
        const wchar_t* text;
    } steps[] = {
        {kBakTypeFull, L"Full"}, {kBakTypeResync, L"Resync"}, {5, L"Resync"}, {kBakTypeIncremental, L"Incremental"}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.type);
        ASSERT_EQ(0u, s.type == 5 ? QxChangeBakTypeForSessWrap((folder + L"/").c_str(), s.type)
                                  : QxChangeBakTypeForSess(folder, s.type));
        EXPECT_EQ(0, nox_test::RunXmllint(sess_test::HostPath(SessBackupInfoPath(folder))))
            << "xmllint --noout must accept the rewritten file";
        BackupInfoRecord after = ReadInfo(folder);
        EXPECT_EQ(s.text, after.BackupDetail.BackupType);
        after.BackupDetail.BackupType = before.BackupDetail.BackupType;
        EXPECT_EQ(before, after) << "nothing but the type changes";
    }
    EXPECT_EQ(0x80070057u, QxChangeBakTypeForSess(L"", 0));
    EXPECT_EQ(0x80070057u, QxChangeBakTypeForSessWrap(nullptr, 0));
    EXPECT_TRUE(IsMissing(QxChangeBakTypeForSess(SessionFolder(dest, 9), 0)));
}

BackupInfoRootItem Volume(const std::wstring& catalog, const std::wstring& type = L"Volume") {
    BackupInfoRootItem v;
    v.Type = type;
    v.CatalogFile = catalog;
    return v;
}

TEST_F(SessInfoTest, CatalogStateFollowsTheFirstVolumeWithACatalogFile) {
    const std::wstring folder = SessionFolder(dest, 1);
    const struct {
        const char* name;
        std::vector<BackupInfoRootItem> items;
        DWORD state;
    } cases[] = {
        {"only volume has no catalog", {Volume(L"")}, kCatalogNone},
        {"disabled in lower case", {Volume(L"$disabled$")}, kCatalogDisabled},
        {"failed", {Volume(L""), Volume(L"$FAILED$"), Volume(L"c.cat")}, kCatalogFailed},
        {"a catalog exists", {Volume(L"C.cat"), Volume(L"$FAILED$")}, kCatalogCreated},
        {"application items do not count",
         {Volume(L"x.cat", L"SqlWriter"), Volume(L"$DISABLED$", L"volume")},
         kCatalogDisabled},
    };
    BackupInfoRecord r = ReadInfo(folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r.BackupDetail.RootItems = c.items;
        WriteInfo(folder, r);
        EXPECT_EQ(c.state, QxCheckCatalogStatus(folder));
    }
    EXPECT_TRUE(IsMissing(QxCheckCatalogStatus(SessionFolder(dest, 9))));
}

TEST_F(SessInfoTest, ResettingTheCatalogStateEmptiesVolumeCatalogsOnly) {
    const std::wstring folder = SessionFolder(dest, 1);
    BackupInfoRecord r = ReadInfo(folder);
    r.BackupDetail.RootItems = {Volume(L"C.cat"), Volume(L"$FAILED$"), Volume(L"w.cat", L"Writer")};
    WriteInfo(folder, r);
    ASSERT_EQ(0u, QxUpdateCatalogStatus(dest, folder));
    const BackupInfoRecord after = ReadInfo(folder);
    ASSERT_EQ(3u, after.BackupDetail.RootItems.size());
    EXPECT_EQ(L"", after.BackupDetail.RootItems[0].CatalogFile);
    EXPECT_EQ(L"", after.BackupDetail.RootItems[1].CatalogFile);
    EXPECT_EQ(L"w.cat", after.BackupDetail.RootItems[2].CatalogFile);
    EXPECT_EQ(kCatalogNone, QxCheckCatalogStatus(folder));
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(sess_test::HostPath(SessBackupInfoPath(folder))));
}

std::vector<char> MergeCheck(DWORD number, const std::wstring& dest) {
    std::vector<char> buf(sizeof(uint32_t) + (dest.size() + 1) * sizeof(wchar_t));
    std::memcpy(buf.data(), &number, sizeof number);
    std::memcpy(buf.data() + sizeof number, dest.c_str(), (dest.size() + 1) * sizeof(wchar_t));
    return buf;
}

BOOL CanMerge(DWORD number, const std::wstring& dest) {
    std::vector<char> buf = MergeCheck(number, dest);
    return QxCheckSessCanMerge(reinterpret_cast<const SESS_MERGE_CHECK*>(buf.data()));
}

TEST_F(SessInfoTest, MergeCheckNeedsAFoundSessionWithAReadableInformationFile) {
    EXPECT_TRUE(CanMerge(1, dest));
    EXPECT_FALSE(CanMerge(5, dest)) << "a session that is nowhere";
    EXPECT_NE(0u, GetLastError());

    // Caught in a purge: its index file set aside in ToPurge.
    ASSERT_EQ(0u, plat::CreateDirectoryTree(plat::JoinPath(dest, L"ToPurge")));
    ASSERT_TRUE(MoveFileExW(SessionIndexFilePath(dest, 2), plat::JoinPath(dest, L"ToPurge\\S0000000002.idx_step1"), 0));
    EXPECT_TRUE(CanMerge(2, dest));

    // Found, but its information file is garbage or gone: no merge.
    AddSession(dest, 3, L"Incremental");
    ASSERT_EQ(0u, plat::WriteFileAtomic(SessBackupInfoPath(SessionFolder(dest, 3)), "<BackupInfo><broken"));
    EXPECT_FALSE(CanMerge(3, dest));
    EXPECT_NE(0u, GetLastError());
    ASSERT_TRUE(DeleteFileW(SessBackupInfoPath(SessionFolder(dest, 3))));
    EXPECT_FALSE(CanMerge(3, dest));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_FALSE(QxCheckSessCanMerge(nullptr));
}

TEST_F(SessInfoTest, BackupDetailsReadTheSessionOfTheChain) {
    BackupInfoRecord r;
    ASSERT_EQ(0u, QxGetBackupDetails(&r, dest.c_str(), 2));
    EXPECT_EQ(L"Incremental", r.BackupDetail.BackupType);
    EXPECT_EQ(0xA1000057u, QxGetBackupDetails(&r, nullptr, 2));
    EXPECT_NE(0u, QxGetBackupDetails(&r, dest.c_str(), 8));
    ASSERT_EQ(0u, plat::WriteFileAtomic(SessBackupInfoPath(SessionFolder(dest, 2)), "not xml"));
    EXPECT_NE(0u, QxGetBackupDetails(&r, dest.c_str(), 2));
}

}  // namespace
