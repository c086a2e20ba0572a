// Statistics: rates and averages, the merge into the statistics file, and
// reading it back.
#include <gtest/gtest.h>
#include <unistd.h>

#include "CloudObject/CloudProviderRecord.h"
#include "CloudTestHome.h"
#include "Files.h"
#include "RecordFiles/StdFile.h"
#include "Stats/CloudStats.h"
#include "TestConnectorControl.h"

namespace {

class StatsTest : public CloudHomeTest {
protected:
    void SetUp() override {
        CloudHomeTest::SetUp();
        testconnector::Reset();
        std::string target = nox_test::ProgramFolder() + "/libTestConnector.so";
        ASSERT_EQ(0, symlink(target.c_str(), (m_home + "/libS3Connector.so").c_str()));
        m_record.VendorType = 0;
    }
    void Enable() { SetConfig("[VTQ_CONFIG]\nDisableStats=0\n"); }
    StatsMap ReadFile() {
        StatsMap map;
        CStdFile file(CCloudStats::GetStatsFilePath(L"tok"), "rb");
        EXPECT_EQ(0, CCloudStats::ReadStatsFile(file.Stream(), &map));
        return map;
    }
    void WriteFile(const StatsMap& map) {
        CStdFile file(CCloudStats::GetStatsFilePath(L"tok"), "wb");
        ASSERT_EQ(0, CCloudStats::WriteStatsFile(file.Stream(), map));
    }

    CCloudProviderRecord m_record;
};

TEST(StatsRates, KilobitsPerSecondAndHalfWeightAverages) {
    EXPECT_DOUBLE_EQ(8000.0, CCloudStats::RateOf(1024, 0));
    EXPECT_DOUBLE_EQ(8.0, CCloudStats::RateOf(1024, 1000.0));
}

TEST_F(StatsTest, DisabledUnlessTheSettingIsZero) {
    CCloudStats stats;
    ASSERT_EQ(0, stats.Init(nullptr, L"tok", m_record));
    EXPECT_TRUE(stats.IsDisabled());
    stats.AddUploaded(100, 1);
    stats.AddStoredBytes(100);
    EXPECT_EQ(0, stats.GetCollected().uploadedBytes);
    EXPECT_FALSE(plat::PathExists(CCloudStats::GetStatsFilePath(L"tok")));
    stats.Release();
}

TEST_F(StatsTest, CollectsAndMergesIntoTheAccountsEntry) {
    Enable();
    CCloudStats stats;
    ASSERT_EQ(0, stats.Init(nullptr, L"tok", m_record));
    ASSERT_FALSE(stats.IsDisabled());
    EXPECT_EQ(L"TEST_ACCOUNT", stats.GetUniqueAccountName());
    for (double ms : {1000.0, 500.0, 2000.0}) stats.AddUploaded(1024, ms);  // 8, 16, 4 kbit/s
    EXPECT_DOUBLE_EQ(8.0, stats.GetCollected().averageUploadRate);
    stats.AddUploaded(0, 5);  // nothing, not even a sample
    stats.AddDownloaded(2048, 0);
    stats.AddActualUploaded(500, 100);
    EXPECT_EQ(3 * 1024, stats.GetCollected().uploadedBytes);
    EXPECT_EQ(500, stats.GetCollected().actualUploadedBytes);
    stats.AddStoredBytes(-300);
    StatsMap map = ReadFile();
    ASSERT_EQ(1u, map.size());
    const StatsRecord& e = map[L"TEST_ACCOUNT"];
    EXPECT_EQ(3 * 1024, e.uploadedBytes);
    EXPECT_EQ(2048, e.downloadedBytes);
    EXPECT_EQ(-300, e.storedSizeChange);               // a new entry keeps its sign
    EXPECT_EQ(0, stats.GetCollected().uploadedBytes);  // cleared by the merge
    // Merging into an existing entry: the stored change never goes below 0,
    // a collected rate of 0 leaves the file's average.
    map[L"TEST_ACCOUNT"].storedSizeChange = 100;
    map[L"TEST_ACCOUNT"].averageDownloadRate = 30;
    map[L"other"].uploadedBytes = 7;
    WriteFile(map);
    stats.AddStoredBytes(-300);
    map = ReadFile();
    EXPECT_EQ(0, map[L"TEST_ACCOUNT"].storedSizeChange);
    EXPECT_DOUBLE_EQ(30, map[L"TEST_ACCOUNT"].averageDownloadRate);
    EXPECT_EQ(7, map[L"other"].uploadedBytes);
    // A statistics file is never left cut: the merge writes beside it.
    EXPECT_FALSE(plat::PathExists(CCloudStats::GetStatsFilePath(L"tok") + L".tmp"));
    stats.Release();
}

TEST_F(StatsTest, ACutFileIsReadUpToTheDamageAndRewrittenByTheNextMerge) {
    Enable();
    StatsMap map;
    map[L"A"].uploadedBytes = 1;
    map[L"TEST_ACCOUNT"].uploadedBytes = 2;
    map[L"Z"].uploadedBytes = 3;
    WriteFile(map);
    std::string bytes;
    ASSERT_EQ(0u, plat::ReadWholeFile(CCloudStats::GetStatsFilePath(L"tok"), &bytes));
    bytes.resize(bytes.size() - 5);
    ASSERT_EQ(ERROR_SUCCESS, plat::WriteFileAtomic(CCloudStats::GetStatsFilePath(L"tok"), bytes));
    std::wstring name;
    StatsRecord out;
    ASSERT_EQ(0, CCloudStats::GetAccountStats(L"tok", nullptr, m_record, &name, &out));
    EXPECT_EQ(L"TEST_ACCOUNT", name);
    EXPECT_EQ(2, out.uploadedBytes);
    CCloudStats stats;
    stats.Init(nullptr, L"tok", m_record);
    stats.AddUploaded(10, 1);
    stats.AddStoredBytes(0);
    EXPECT_TRUE(LogHas(L"Exception: Problem in Deserializing Stats file."));
    map = ReadFile();
    ASSERT_EQ(1u, map.size());
    EXPECT_EQ(10, map[L"TEST_ACCOUNT"].uploadedBytes);
    stats.Release();
    // A token without a file: zeros and 0.
    StatsRecord none;
    EXPECT_EQ(0, CCloudStats::GetAccountStats(L"missing", nullptr, m_record, &name, &none));
    EXPECT_EQ(0, none.uploadedBytes);
    CCloudStats::DeleteStatsFile(L"tok");
    EXPECT_FALSE(plat::PathExists(CCloudStats::GetStatsFilePath(L"tok")));
    uint64_t size = 0;
    EXPECT_EQ(0, CCloudStats::QueryAccountSize(nullptr, m_record, &name, &size));
}

}  // namespace
