#include <gtest/gtest.h>

#include <algorithm>

#include "CoreFuncsRecords.h"
#include "DataSync/VmInfoSync.h"
#include "DataSync/VmInfoXml.h"
#include "DataSync/tests/SyncTestSupport.h"
#include "FaultFs.h"

using namespace sync_test;

namespace {

const std::wstring kCache = L"data_sync_vminfo.xml";
const std::wstring kTrans = L"data_sync_vminfo_trans.xml";
const std::wstring kFull = L"data_sync_vminfo_full.xml";
const std::wstring kMark = L"vsPhereFullSyncFinished.mark";

class VmSync : public ::testing::Test {
protected:
    void SetUp() override {
        InstallFolder();
        ResetInstallFolder();
        std::filesystem::create_directories(Host(HistoryFolder()));
        sync_ = QxBackupVMInfoSync::GetInstance();
        ASSERT_NE(nullptr, sync_);
    }
    QxBackupVMInfoSync* sync_ = nullptr;
};

VMInfoRecord Record(const std::wstring& guid) {
    VMInfoRecord r;
    r.SessionUniqueID = guid;
    r.AppType = 2;
    r.VCenter.ServerName = L"vc";
    r.VM.VmName = L"vm <1>";
    r.VM.PowerState = 1;
    return r;
}

std::vector<std::wstring> Guids(const std::wstring& path) {
    std::vector<std::wstring> ids;
    for (const XmlParserNode& c : ReadXml(path, L"VMInfoLst").Children) {
        const XmlParserNode* id = ChildOf(c, L"SessionUniqueID");
        ids.push_back(id ? id->Value : L"<none>");
    }
    return ids;
}

void Add(const std::wstring& guid, DWORD number = 1) {
    const VMInfoRecord r = Record(guid);
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryVMInfo(&r, number, 0xFFFFFFFFu, 1, nullptr));
}

}  // namespace

TEST_F(VmSync, PathsLieInTheDataSyncFolder) {
    EXPECT_EQ(HistoryFolder(), sync_->HistoryFolder());
    EXPECT_EQ(InDataSync(kCache), sync_->CacheFilePath());
    EXPECT_EQ(InDataSync(kTrans), sync_->TransFilePath());
    EXPECT_EQ(InDataSync(kFull), sync_->FullFilePath());
    EXPECT_EQ(InDataSync(kMark), sync_->MarkFilePath());
}

TEST_F(VmSync, RecordsReachTheCacheOnlyWhileTheMarkExists) {
    Add(L"{1}", 1);
    EXPECT_TRUE(Exists(InHistory(L"vmInfo1.xml")));
    EXPECT_FALSE(Exists(InDataSync(kCache)));

    Touch(InDataSync(kMark));
    const VMInfoRecord r = Record(L"{2}");
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryVMInfo(&r, 2, 0xFFFFFFFFu, 1, nullptr));
    const XmlParserNode cache = ReadXml(InDataSync(kCache), L"VMInfoLst");
    ASSERT_EQ(1u, cache.Children.size());
    EXPECT_EQ(VmInfoToTree(r), cache.Children[0]);
    EXPECT_EQ(0, RunXmllint(InDataSync(kCache))) << ReadRaw(InDataSync(kCache));

    // A record whose history file cannot be written still reaches the cache.
    ResetInstallFolder();
    Touch(InDataSync(kMark));
    EXPECT_NE(ERROR_SUCCESS, QxUpdateHistoryVMInfo(&r, 3, 0xFFFFFFFFu, 1, nullptr));
    EXPECT_EQ((std::vector<std::wstring>{L"{2}"}), Guids(InDataSync(kCache)));
}

TEST_F(VmSync, AnUndeletedTransferFileIsOfferedAgainAndNewRecordsWait) {
    Touch(InDataSync(kMark));
    Add(L"{1}");
    ASSERT_EQ(InDataSync(kTrans), QxGetCachedVmInfo4Trans());
    EXPECT_FALSE(Exists(InDataSync(kCache)));
    Add(L"{2}", 2);
    ASSERT_EQ(InDataSync(kTrans), QxGetCachedVmInfo4Trans());
    EXPECT_EQ((std::vector<std::wstring>{L"{1}"}), Guids(InDataSync(kTrans)));
    EXPECT_EQ((std::vector<std::wstring>{L"{2}"}), Guids(InDataSync(kCache)));

    EXPECT_EQ(0u, QxDeleteVmInfoTransFile());
    ASSERT_EQ(InDataSync(kTrans), QxGetCachedVmInfo4Trans());
    EXPECT_EQ((std::vector<std::wstring>{L"{2}"}), Guids(InDataSync(kTrans)));
    EXPECT_EQ(0u, QxDeleteVmInfoTransFile());
    EXPECT_EQ(L"", QxGetCachedVmInfo4Trans());
    EXPECT_EQ(1u, QxDeleteVmInfoTransFile()) << "there was no transfer file to delete";
}

TEST_F(VmSync, FullSynchronisation) {
    // No VM information anywhere: the empty answer and an empty file.
    EXPECT_EQ(L"", QxGetAllVmInfo4Trans());
    EXPECT_TRUE(Guids(InDataSync(kFull)).empty());

    Add(L"{top}", 3);
    const VMInfoRecord r = Record(L"{sub}");
    ASSERT_EQ(ERROR_SUCCESS, QxUpdateHistoryVMInfo(&r, 1, 0xFFFFFFFFu, 1, L"vm-a"));
    Touch(InHistory(L"vm-a\\deeper\\vmInfo9.xml"), "<VMInfoXml/>");  // only the first level counts
    Touch(InHistory(L"BackupInfo3.xml"), "<x/>");
    ASSERT_EQ(InDataSync(kFull), QxGetAllVmInfo4Trans());
    EXPECT_EQ((std::vector<std::wstring>{L"{top}", L"{sub}"}), Guids(InDataSync(kFull)));
    EXPECT_EQ(0, RunXmllint(InDataSync(kFull))) << ReadRaw(InDataSync(kFull));

    EXPECT_EQ(0u, QxDeleteAllVmInfoTransFile());
    EXPECT_FALSE(Exists(InDataSync(kFull)));
    EXPECT_EQ(1u, QxDeleteAllVmInfoTransFile());

    // A VM information file that cannot be read spoils the whole file.
    Touch(InHistory(L"vm-a\\vmInfo2.xml"), "<VMInfoXml>");
    EXPECT_EQ(L"ERROR", QxGetAllVmInfo4Trans());
    EXPECT_FALSE(Exists(InDataSync(kFull))) << "no partial file is left to be offered";
}

TEST_F(VmSync, WithoutHistoryNoStaleFullFileIsOffered) {
    Add(L"{1}");
    ASSERT_EQ(InDataSync(kFull), QxGetAllVmInfo4Trans());
    ResetInstallFolder();
    Touch(InDataSync(kFull),
          "<VMInfoLst><VMInfoXml><SessionUniqueID>{stale}</SessionUniqueID></VMInfoXml></VMInfoLst>");
    EXPECT_EQ(L"", QxGetAllVmInfo4Trans());
    EXPECT_TRUE(Guids(InDataSync(kFull)).empty());
}

TEST_F(VmSync, EightWritersAndAHandOverDeliverEveryRecordOnce) {
    Touch(InDataSync(kMark));
    constexpr int kWriters = 8, kEach = 12;
    std::vector<std::string> ids = RunWritersAgainstHandOver(
        kWriters, kEach,
        [](int w, int i) -> DWORD {
            QxBackupVMInfoSync* sync = QxBackupVMInfoSync::GetInstance();
            return sync ? sync->AddVmInfo2CacheFile(Record(std::to_wstring(w) + L"." + std::to_wstring(i))) : 1;
        },
        [](std::vector<std::string>& out) -> int {
            const std::wstring path = QxGetCachedVmInfo4Trans();
            if (path == L"ERROR") return -1;
            if (path.empty()) return 0;
            for (const std::wstring& id : Guids(path)) out.push_back(plat::ToUtf8(id));
            return QxDeleteVmInfoTransFile() == 0 ? 1 : -1;
        });
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ExpectedIds(kWriters, kEach), ids);
}
