// The granular catalog information file: GRT paths stored relative to the
// destination and read back whole, the record kinds, the searches, and
// failures that reach the caller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sessions/CatalogInfo.h"
#include "Sessions/SessList.h"
#include "Sessions/tests/SessTestSupport.h"

namespace {

using dest_test::AddSession;

DB_GRT_INFO Db(const std::wstring& name, const std::wstring& grt, bool created = true) {
    DB_GRT_INFO r;
    r.LogicalPath = L"Microsoft Exchange Server\\" + name;
    r.DBName = name;
    r.Caption = name + L" caption";
    r.EdbPath = L"D:\\Exch\\" + name + L".edb";
    r.StmPath = L"D:\\Exch\\" + name + L".stm";
    r.SysPath = L"D:\\Exch\\sys";
    r.LogPath = L"D:\\Exch\\logs";
    r.GRTPath = grt;
    r.IsCreated = created;
    r.DBFileList = {r.EdbPath, r.StmPath};
    return r;
}

class CatalogInfoTest : public sess_test::SignedDestTest {
protected:
    void SetUp() override {
        SignedDestTest::SetUp();
        AddSession(dest, 2, L"Full");
        grtFolder = dest + L"\\Catalog\\S0000000002\\GRT_1";
        file = grtFolder + L"\\GRT_1.xml";
    }
    std::wstring Grt(const std::wstring& db) const { return grtFolder + L"\\" + db; }

    std::wstring grtFolder, file;
};

TEST_F(CatalogInfoTest, GrtPathsAreStoredUnderTheRootAndReadBackWhole) {
    std::vector<DB_GRT_INFO> records = {Db(L"db1", Grt(L"db1")), Db(L"db2", L"G:\\elsewhere\\db2", false),
                                        Db(L"db3", L"G:\\x" + dest + L"\\Catalog\\db3")};
    const std::vector<DB_GRT_INFO> original = records;
    ASSERT_EQ(0u, QxSaveDatabaseCatalogInformation(records, dest.c_str(), 2, 1, true, kGrtKindRolePaths));
    EXPECT_EQ(L"\\Catalog\\S0000000002\\GRT_1\\db1", records[0].GRTPath) << "the caller's record is changed too";
    EXPECT_EQ(original[1].GRTPath, records[1].GRTPath) << "a path outside the root is stored whole";
    EXPECT_EQ(original[2].GRTPath, records[2].GRTPath) << "a root inside the path is not a prefix";

    const std::string text = nox_test::ReadHostFile(sess_test::HostPath(file));
    EXPECT_NE(std::string::npos, text.find("GRTPath=\"\\Catalog\\S0000000002\\GRT_1\\db1\"")) << text;
    EXPECT_EQ(0, nox_test::RunXmllintIfInstalled(sess_test::HostPath(file)));

    for (const wchar_t* root : {L"E:\\bk", L"E:\\bk\\"}) {
        SCOPED_TRACE(plat::ToUtf8(root));
        std::vector<DB_GRT_INFO> back;
        CGRTJobScriptMgr mgr(file.c_str());
        ASSERT_EQ(0u, mgr.ReadGRTJobScript(back, root, kGrtKindRolePaths));
        ASSERT_EQ(3u, back.size());
        EXPECT_EQ(Grt(L"db1"), back[0].GRTPath);
        EXPECT_EQ(L"db2", back[1].DBName);
        EXPECT_FALSE(back[1].IsCreated);
        EXPECT_TRUE(back[0].IsCreated);
        EXPECT_EQ(original[0].EdbPath, back[0].EdbPath);
        EXPECT_TRUE(back[0].DBFileList.empty()) << "kind 1 carries no file list";
    }
    std::vector<DB_GRT_INFO> viaExport = {Db(L"keep", L"")};
    ASSERT_EQ(0u, QxReadDatabaseCatalogInformation(viaExport, dest.c_str(), 2, 1, kGrtKindRolePaths));
    ASSERT_EQ(4u, viaExport.size()) << "records are appended";
    EXPECT_EQ(Grt(L"db1"), viaExport[1].GRTPath);
}

TEST_F(CatalogInfoTest, TheKindDecidesWhichFieldsTravel) {
    std::vector<DB_GRT_INFO> records = {Db(L"db1", Grt(L"db1"))};
    ASSERT_EQ(0u, QxSaveDatabaseCatalogInformation(records, dest.c_str(), 2, 1, true, kGrtKindFileList));
    std::vector<DB_GRT_INFO> asList, asRoles;
    ASSERT_EQ(0u, QxReadDatabaseCatalogInformation(asList, dest.c_str(), 2, 1, kGrtKindFileList));
    ASSERT_EQ(0u, QxReadDatabaseCatalogInformation(asRoles, dest.c_str(), 2, 1, kGrtKindRolePaths));
    ASSERT_EQ(1u, asList.size());
    EXPECT_EQ(records[0].DBFileList, asList[0].DBFileList);
    EXPECT_EQ(L"", asList[0].EdbPath);
    ASSERT_EQ(1u, asRoles.size());
    EXPECT_EQ(L"", asRoles[0].EdbPath);
    EXPECT_EQ(L"", asRoles[0].SysPath);
    EXPECT_TRUE(asRoles[0].DBFileList.empty());
    EXPECT_EQ(Grt(L"db1"), asRoles[0].GRTPath);
}

TEST_F(CatalogInfoTest, SearchesTakeTheFirstMatchWithoutCase) {
    DB_GRT_INFO first = Db(L"db1", Grt(L"first"));
    DB_GRT_INFO second = Db(L"db1", Grt(L"second"));
    second.EdbPath = L"D:\\Other\\db1.edb";
    std::vector<DB_GRT_INFO> records = {Db(L"db0", Grt(L"db0")), first, second};
    ASSERT_EQ(0u, QxSaveDatabaseCatalogInformation(records, dest.c_str(), 2, 1, true, kGrtKindRolePaths));

    DB_GRT_INFO out;
    ASSERT_EQ(0u, QxGetDatabaseCatalogInformation(&out, L"MICROSOFT EXCHANGE SERVER\\db1\\DB1", dest.c_str(), 2, 1));
    EXPECT_EQ(Grt(L"first"), out.GRTPath);
    ASSERT_EQ(0u, QxGetDatabaseCatalogInformationByEDBPath(&out, L"d:\\other\\DB1.EDB", dest.c_str(), 2, 1));
    EXPECT_EQ(Grt(L"second"), out.GRTPath);
    EXPECT_EQ(kGrtNotFound, QxGetDatabaseCatalogInformation(&out, L"nope", dest.c_str(), 2, 1));
    EXPECT_EQ(kGrtNotFound, QxGetDatabaseCatalogInformation(&out, L"nope", dest.c_str(), 2, 5))
        << "a sub-session without a file has no records";
    EXPECT_EQ(0x80070057u, QxGetDatabaseCatalogInformation(&out, nullptr, dest.c_str(), 2, 1));
    EXPECT_EQ(0x80070057u, QxGetDatabaseCatalogInformation(&out, L"x", dest.c_str(), 0, 1));
}

TEST_F(CatalogInfoTest, ExchangeLookupWalksTheExchangeWriterSubSessions) {
    const std::wstring session = dest + L"\\VStore\\S0000000002";
    BackupInfoRecord info;
    ASSERT_EQ(0u, ReadBackupInfoXml(SessBackupInfoPath(session).c_str(), &info));
    BackupInfoRootItem volume, writer;
    volume.Type = L"Volume";
    volume.SubSessNo = L"1";
    writer.Type = L"Application";
    writer.GUID = L"{76fe1ac4}Microsoft Exchange Writer";
    writer.SubSessNo = L"3";
    info.BackupDetail.RootItems = {volume, writer};
    ASSERT_EQ(0u, WriteBackupInfoXml(&info, SessBackupInfoPath(session).c_str()));

    std::vector<DB_GRT_INFO> volumeRecords = {Db(L"db9", Grt(L"db9"))};
    ASSERT_EQ(0u, QxSaveDatabaseCatalogInformation(volumeRecords, dest.c_str(), 2, 1, true, kGrtKindRolePaths));
    std::vector<DB_GRT_INFO> records = {Db(L"db9", dest + L"\\Catalog\\S0000000002\\GRT_3\\db9")};
    ASSERT_EQ(0u, QxSaveDatabaseCatalogInformation(records, dest.c_str(), 2, 3, true, kGrtKindRolePaths));

    DB_GRT_INFO out;
    ASSERT_EQ(0u, QxGetExchDBGRTCatalogInformationByEDBPath(&out, L"D:\\Exch\\db9.edb", session.c_str()));
    EXPECT_EQ(dest + L"\\Catalog\\S0000000002\\GRT_3\\db9", out.GRTPath) << "only the writer's sub-session counts";
    EXPECT_EQ(kGrtNotFound, QxGetExchDBGRTCatalogInformationByEDBPath(&out, L"D:\\none.edb", session.c_str()));
    EXPECT_NE(0u, QxGetExchDBGRTCatalogInformationByEDBPath(&out, L"D:\\none.edb", L"E:\\nothing"));
}

TEST_F(CatalogInfoTest, EmptyDocumentsReadAsNoRecords) {
    ASSERT_EQ(0u, plat::CreateDirectoryTree(grtFolder));
    ASSERT_EQ(0u, plat::WriteFileAtomic(file, "<?xml version=\"1.0\"?><DBGRTCatalog/>"));
    std::vector<DB_GRT_INFO> out;
    EXPECT_EQ(0u, QxReadDatabaseCatalogInformation(out, dest.c_str(), 2, 1, kGrtKindRolePaths));
    EXPECT_TRUE(out.empty());
}

TEST_F(CatalogInfoTest, AMissingFolderIsRefusedWithoutTheCreateFlag) {
    std::vector<DB_GRT_INFO> records = {Db(L"db1", Grt(L"db1"))};
    EXPECT_EQ(0x80070057u, QxSaveDatabaseCatalogInformation(records, dest.c_str(), 2, 1, false, kGrtKindRolePaths));
    EXPECT_FALSE(plat::PathExists(grtFolder));
    EXPECT_EQ(0x80070057u, QxSaveDatabaseCatalogInformation(records, nullptr, 2, 1, true, 1));
    EXPECT_EQ(0x80070057u, QxSaveDatabaseCatalogInformation(records, dest.c_str(), 2, 0, true, 1));
}

// Failures reach the caller: a file that cannot be written or read, a
// session that is not on the chain.
TEST_F(CatalogInfoTest, FailuresAreReturned) {
    std::vector<DB_GRT_INFO> records = {Db(L"db1", Grt(L"db1"))};
    ASSERT_EQ(0u, plat::CreateDirectoryTree(file));  // a folder where the file must go
    EXPECT_NE(0u, QxSaveDatabaseCatalogInformation(records, dest.c_str(), 2, 1, true, kGrtKindRolePaths));
    ASSERT_TRUE(RemoveDirectoryW(file));

    ASSERT_EQ(0u, plat::WriteFileAtomic(file, "<DBGRTCatalog><DBGRTInfo"));
    std::vector<DB_GRT_INFO> out;
    EXPECT_NE(0u, QxReadDatabaseCatalogInformation(out, dest.c_str(), 2, 1, kGrtKindRolePaths));
    EXPECT_NE(0u, QxGetDatabaseCatalogInformation(&out.emplace_back(), L"x", dest.c_str(), 2, 1));

    EXPECT_NE(0u, QxSaveDatabaseCatalogInformation(records, dest.c_str(), 7, 1, true, kGrtKindRolePaths));
    EXPECT_NE(0u, QxReadDatabaseCatalogInformation(out, dest.c_str(), 7, 1, kGrtKindRolePaths));
}

TEST_F(CatalogInfoTest, AStoredPathThatClimbsOutOfTheDestinationIsNotJoined) {
    ASSERT_EQ(0u, plat::CreateDirectoryTree(grtFolder));
    ASSERT_EQ(0u, plat::WriteFileAtomic(file,
                                        "<DBGRTCatalog><DBGRTInfo LogicalPath=\"L\" DBName=\"D\" Caption=\"C\" "
                                        "GRTPath=\"\\..\\..\\etc\" IsCreated=\"7\"/></DBGRTCatalog>"));
    std::vector<DB_GRT_INFO> out;
    ASSERT_EQ(0u, QxReadDatabaseCatalogInformation(out, dest.c_str(), 2, 1, 0));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(L"", out[0].GRTPath);
    EXPECT_TRUE(out[0].IsCreated);
}

}  // namespace
