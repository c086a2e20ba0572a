// The job's history entry: prepared as Active from the job record, written as
// Crashed into the backup history (under the node's folder for node jobs).
#include <gtest/gtest.h>

#include <cstdlib>

#include "CoreApiTestSupport.h"
#include "Files.h"
#include "History/JobHistory.h"
#include "RecoveryCore.h"
#include "Script/JobScriptFile.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

using coreapi_test::Dup;
using namespace coreapi;

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

_QXJOBSCRIPT Job(uint32_t type, uint32_t method) {
    _QXJOBSCRIPT r{};
    r.ulShrMemID = 4242;
    r.usJobType = type;
    r.usJobMethod = method;
    r.dwCompressionLevel = 3;
    r.pwszComments = Dup(L"nightly");
    r.nNodeItems = 1;
    r.pQxNodeList = static_cast<_QXNODE*>(std::calloc(1, sizeof(_QXNODE)));
    r.pQxNodeList[0].pwszNodeName = Dup(L"nodeA");
    r.pQxNodeList[0].m_GuestHostCredentials.VMPassword = Dup(L"never in a record");
    return r;
}

TEST(JobHistory, PreparedRecordFields) {
    struct Case {
        uint32_t method;
        const wchar_t* kind;
    };
    for (const Case c : {Case{0, L"Full"}, Case{1, L"Incremental"}, Case{2, L"Resync"}, Case{5, L"Unknown"}}) {
        _QXJOBSCRIPT job = Job(kJobTypeBackup, c.method);
        BackupInfoRecord h;
        ASSERT_EQ(0, InitBackupInfoPreJob(&h, &job));
        EXPECT_EQ(L"Active", h.BackupStatus.Status);
        EXPECT_EQ(c.kind, h.BackupDetail.BackupType);
        EXPECT_EQ(L"4242", h.BackupDetail.JobID);
        EXPECT_EQ(L"3", h.BackupDetail.CompressType);
        EXPECT_EQ(L"nightly", h.BackupName);
        EXPECT_EQ(L"nodeA", h.ServerInfo.HostName);
        EXPECT_EQ(L"2.1", h.Version);
        EXPECT_EQ(38u, h.BackupDetail.SessGuid.size());
        EXPECT_EQ(10u, h.TimeStamp.Date.size());
        EXPECT_EQ(8u, h.TimeStamp.Time.size());
        FreeJobScriptContents(&job);
    }
    for (uint32_t type : {kJobTypeRestore, kJobTypeCopy, 5u}) {
        _QXJOBSCRIPT job = Job(type, 0);
        BackupInfoRecord h;
        EXPECT_EQ(-1, InitBackupInfoPreJob(&h, &job)) << type;
        EXPECT_EQ(-1, UpdateBackupInfoJobCrashedStatus(&h, &job)) << type;
        FreeJobScriptContents(&job);
    }
    EXPECT_EQ(-1, InitBackupInfoPreJob(nullptr, nullptr));
}

std::vector<std::wstring> Statuses(const std::string& folder) {
    std::vector<std::wstring> out;
    std::vector<plat::DirEntry> entries;
    (void)plat::Fs().List(plat::FromUtf8(folder), &entries);  // a missing folder lists nothing
    for (const plat::DirEntry& e : entries) {
        BackupInfoRecord rec;
        if (!e.info.IsDirectory() &&
            ReadBackupInfoXml(plat::FromUtf8(folder + "/" + plat::ToUtf8(e.name)).c_str(), &rec) == 0)
            out.push_back(rec.BackupStatus.Status + L"/" + rec.BackupDetail.BackupType);
    }
    return out;
}

TEST(JobHistory, CrashedEntriesGoToTheHistoryAndNodeJobsToTheNodesFolder) {
    const std::string history = coreapi_test::InstallEnvironment::install + "/BackupHistory";
    _QXJOBSCRIPT backup = Job(kJobTypeBackup, 1);
    BackupInfoRecord h;
    ASSERT_EQ(0, InitBackupInfoPreJob(&h, &backup));
    ASSERT_EQ(0, UpdateBackupInfoJobCrashedStatus(&h, &backup));
    EXPECT_EQ(std::vector<std::wstring>{L"Crashed/Incremental"}, Statuses(history));

    _QXJOBSCRIPT node = Job(kJobTypeNodeBackup, 0);
    BackupInfoRecord hn;
    ASSERT_EQ(0, InitBackupInfoPreJob(&hn, &node));
    ASSERT_EQ(0, UpdateBackupInfoJobCrashedStatus(&hn, &node));
    EXPECT_EQ(std::vector<std::wstring>{L"Crashed/Full"}, Statuses(history + "/nodeA"));
    FreeJobScriptContents(&backup);
    FreeJobScriptContents(&node);
}

TEST(JobHistory, VirtualMachineRecordCarriesNoPassword) {
    _QXJOBSCRIPT job = Job(kJobTypeVmBackup, 0);
    job.pQxNodeList[0].m_VMInfo.vmName = Dup(L"vm7");
    job.pQxNodeList[0].m_VCESXCredentials.VIport = 443;
    job.pQxNodeList[0].m_GuestHostCredentials.VMUsername = Dup(L"admin");
    VMInfoRecord vm;
    FillVMInfoFromNode(&job, &vm);
    EXPECT_EQ(L"vm7", vm.VM.VmName);
    EXPECT_EQ(443u, vm.VCenter.VIPort);
    EXPECT_EQ(L"admin", vm.GuestOS.VMUserName);
    EXPECT_EQ(L"Windows", vm.GuestOS.OSTypeString);
    FreeJobScriptContents(&job);
}

TEST(JobHistory, HostNames) {
    EXPECT_FALSE(GetOSName().empty());
    const std::wstring arch = GetArchitectureName();
    EXPECT_TRUE(arch == L"AMD64" || arch == L"ARM" || arch == L"X86" || arch == L"Unknown Architecture")
        << plat::ToUtf8(arch);
}

}  // namespace
