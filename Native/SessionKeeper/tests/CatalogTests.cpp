#include <gtest/gtest.h>

#include "Errors.h"
#include "KeeperTestSupport.h"
#include "CoreFuncsSessions.h"

using namespace keeper_test;

namespace {

class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        a_ = drive_.Folder(L"A");
        LinkChain({a_});
    }
    // Database records of an application sub-session; created flags in order.
    void SaveDatabases(DWORD session, DWORD sub, const std::vector<std::pair<std::wstring, bool>>& dbs) {
        std::vector<DB_GRT_INFO> records;
        for (const auto& [caption, created] : dbs) {
            DB_GRT_INFO r;
            r.LogicalPath = L"Server\\SG";
            r.DBName = caption;
            r.Caption = caption;
            r.GRTPath = Join(a_, L"Catalog\\grt");
            r.IsCreated = created;
            records.push_back(r);
        }
        ASSERT_EQ(0u, QxSaveDatabaseCatalogInformation(records, a_.c_str(), session, sub, true, 1));
    }
    Drive drive_;
    std::wstring a_;
};

}  // namespace

TEST_F(CatalogTest, EachSubSessionGetsItsCatalogState) {
    AddSession(a_, 3, L"Full", L"2.1",
               {{L"Volume", 1, L"cat_1.idx"},
                {L"Volume", 2, L"$DISABLED$"},
                {L"Volume", 3, L"$failed$"},
                {L"Volume", 4, L""},
                {L"Application", 5, L"app.cat"}});
    SaveDatabases(3, 5, {{L"DB1", false}, {L"DB2", true}, {L"DB1", true}});
    std::vector<CatalogInfo> items;
    ASSERT_EQ(0u, QxCheckCatalogExist(a_, 3, items));
    ASSERT_EQ(5u, items.size());
    const uint32_t expected[5][3] = {{1, 1, 0}, {2, 2, 0}, {3, 0, 0}, {4, 0, 0}, {5, 1, 1}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(expected[i][0], items[i].SubSessNo);
        EXPECT_EQ(expected[i][1], items[i].CatalogState);
        EXPECT_EQ(expected[i][2], items[i].DbCatalogCreated);
    }
    std::vector<CatalogInfoEx> ex;
    ASSERT_EQ(0u, QxCheckCatalogExistEx(a_, 3, ex));
    ASSERT_EQ(5u, ex.size());
    EXPECT_TRUE(ex[0].DbCatalogs.empty());
    // A caption met twice keeps its first record's flag.
    EXPECT_EQ((std::map<std::wstring, uint32_t>{{L"DB1", 0}, {L"DB2", 1}}), ex[4].DbCatalogs);
}

TEST_F(CatalogTest, AnUnreadableDatabaseListDropsOnlyItsItem) {
    AddSession(a_, 3, L"Full", L"2.1", {{L"Volume", 1, L"c"}, {L"Application", 2, L"c"}, {L"Volume", 3, L""}});
    SaveDatabases(3, 2, {{L"DB1", true}});
    const std::wstring grt = Join(a_, L"Catalog\\S0000000003\\GRT_2\\GRT_2.xml");
    ASSERT_TRUE(plat::PathExists(grt));
    ASSERT_EQ(0u, plat::WriteFileAtomic(grt, "<not xml"));
    std::vector<CatalogInfo> items;
    ASSERT_EQ(0u, QxCheckCatalogExist(a_, 3, items));
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(1u, items[0].SubSessNo);
    EXPECT_EQ(3u, items[1].SubSessNo);
}

TEST_F(CatalogTest, WrapCountsAndNeverWritesPastTheArray) {
    AddSession(a_, 3, L"Full", L"2.1", {{L"Volume", 1, L"c"}, {L"Volume", 2, L"$DISABLED$"}, {L"Volume", 3, L""}});
    DWORD count = 0;
    ASSERT_EQ(0u, QxCheckCatalogExistWrap(a_.c_str(), 3, nullptr, &count));
    EXPECT_EQ(3u, count);
    CatalogInfo items[4];
    std::memset(items, 0xAB, sizeof items);
    count = 2;
    EXPECT_EQ(ERROR_MORE_DATA, QxCheckCatalogExistWrap(a_.c_str(), 3, items, &count));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(0xABABABABu, items[0].SubSessNo);  // nothing written
    count = 4;
    ASSERT_EQ(0u, QxCheckCatalogExistWrap(a_.c_str(), 3, items, &count));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(2u, items[1].SubSessNo);
    EXPECT_EQ(2u, items[1].CatalogState);
    EXPECT_EQ(0xABABABABu, items[3].SubSessNo);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxCheckCatalogExistWrap(a_.c_str(), 3, items, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxCheckCatalogExistWrap(nullptr, 3, items, &count));
    // A session that is not there.
    count = 4;
    EXPECT_NE(0u, QxCheckCatalogExistWrap(a_.c_str(), 9, items, &count));
    EXPECT_EQ(0u, count);
}

TEST_F(CatalogTest, LastValidSessionIsTheNewestWithEveryCatalog) {
    for (DWORD n = 1; n <= 5; ++n) AddSession(a_, n, L"Full", L"2.1", {{L"Volume", 1, L"c"}, {L"Volume", 2, L"d"}});
    AddSession(a_, 6, L"Incremental", L"2.1", {{L"Volume", 1, L"c"}, {L"Volume", 2, L""}});
    DWORD last = 0;
    ASSERT_EQ(0u, QxGetLastValidSessFromDest(a_, &last));
    EXPECT_EQ(5u, last);
    // Session 6's information cannot be read: the search stops there.
    ASSERT_EQ(0u, plat::WriteFileAtomic(Join(a_, L"VStore\\S0000000006\\BackupInfo.XML"), "junk"));
    EXPECT_EQ(ERROR_NOT_FOUND, QxGetLastValidSessFromDest(a_, &last));
    EXPECT_EQ(0u, last);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, QxGetLastValidSessFromDest(a_, nullptr));
}

TEST_F(CatalogTest, LastValidSessionNumberComesFromItsFolderName) {
    AddSession(a_, 12, L"Full", L"2.1", {});  // no sub-sessions: valid
    DWORD last = 0;
    ASSERT_EQ(0u, QxGetLastValidSessFromDest(a_, &last));
    EXPECT_EQ(12u, last);
}
