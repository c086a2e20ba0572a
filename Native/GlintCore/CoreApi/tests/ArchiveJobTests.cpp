// Archive jobs run to their end on the caller's thread: the monitor settled
// and the script removed when the export returns, also after the archive
// program was killed; and the schedule calls' connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "ArchiveInfoDbXml.h"
#include "ChildProcesses.h"
#include "CoreApiArchiveHost.h"
#include "CoreApiArchiveJobs.h"
#include "CoreApiJobMonitor.h"
#include "CoreApiJobScript.h"
#include "CoreApiTestSupport.h"
#include "Files.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

using coreapi_test::Watch;

// A disk-destination archive record; the strings are the test's.
struct Record {
    explicit Record(DWORD id, const std::wstring& dest) : destPath(dest) {
        disk.pwszDestpath = destPath.data();
        disk.pwszUserName = user.data();
        disk.pwszPassword = password.data();
        node.ulSessNum = 3;
        r.ulShrMemID = id;
        r.usJobType = kJobTypeArchive;
        r.pQxNodeList = &node;
        r.pDiskDest = &disk;
        r.dwDestType = kArchiveDestDisk;
        r.pwszEncrptionPassword = encryption.data();
    }
    std::wstring destPath, user = L"archiver", password = L"Arch1ve-Dest-Pw", encryption = L"Arch1ve-Enc-Pw";
    _QXARCHIVEQXNODE node{};
    _QXARCHIVEDISKDESTINFO disk{};
    _QXARCHIVEJOBSCRIPT r{};
};

std::string ScriptPath(DWORD id) {
    return coreapi_test::InstallEnvironment::install + plat::FormatA("/ArchiveJobScript-%08u.xml", id);
}

TEST(ArchiveJob, RunsToItsEndWithTheMonitorSettledAndTheScriptGone) {
    const std::wstring dest = W(nox_test::MakeTempFolder("arch-dest"));
    // Archive and restore jobs without a list have nothing to do; the purge and the
    // catalog sync need the destination's store, which this installation lacks, and fail.
    struct Case {
        DWORD (*run)(_QXARCHIVEJOBSCRIPT*);
        uint32_t type;
        uint32_t status;
    } cases[] = {{QxArchive, kJobTypeArchive, 1},
                 {QxArchiveRestore, kJobTypeArchiveRestore, 1},
                 {QxArchivePurge, kJobTypeArchivePurge, 3},
                 {QxArchiveCatalogSync, kJobTypeArchiveCatalogSync, 3}};
    DWORD id = 931;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Record rec(id, dest);
        rec.r.usJobType = kJobTypeArchive;  // each export sets its own type
        Watch watch(id);
        EXPECT_EQ(kArchiveJobRan, c.run(&rec.r));
        EXPECT_EQ(c.type, rec.r.usJobType);
        const _QXJOBMONITOR m = watch.Read();
        EXPECT_EQ(c.status, m.ulJobStatus);
        EXPECT_EQ(kJmPhaseOtherEnded, m.ulJobPhase);
        EXPECT_EQ(c.type, m.ulJobType);
        EXPECT_EQ(-1, coreapi_test::HostMode(ScriptPath(id)));
        ++id;
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxArchive(nullptr));
}

TEST(ArchiveJob, AKilledProgramIsSeenCrashedAndItsScriptIsRemoved) {
    const std::string dir = nox_test::MakeTempFolder("arch-kill");
    const std::string pause = dir + "/go";
    ::setenv("NOX_ARCHIVERUNNER_PAUSE_FILE", pause.c_str(), 1);
    Record rec(941, W(dir));
    Watch watch(941);
    DWORD result = 99;
    std::thread job([&] { result = QxArchive(&rec.r); });
    pid_t runner = 0;
    for (int i = 0; i < 3000 && !runner; ++i) {
        runner = nox_test::FindChild("ArchiveRunner");
        if (!runner) ::usleep(10000);
    }
    ASSERT_NE(0, runner);
    // While it runs, the script is there: the owner's only, and encrypted.
    EXPECT_EQ(0600, coreapi_test::HostMode(ScriptPath(941)));
    const std::string script = nox_test::ReadHostFile(ScriptPath(941));
    EXPECT_EQ(std::string::npos, script.find(plat::ToUtf16LeBytes(rec.password)));
    EXPECT_EQ(std::string::npos, script.find(plat::ToUtf8(rec.password)));
    EXPECT_EQ(std::string::npos, nox_test::StartedProcessFile(runner, "cmdline").find(plat::ToUtf8(rec.password)));
    // The job is still running: the export has not returned.
    EXPECT_EQ(99u, result);
    ASSERT_EQ(0, ::kill(runner, SIGKILL));
    job.join();
    ::unsetenv("NOX_ARCHIVERUNNER_PAUSE_FILE");
    EXPECT_EQ(kArchiveJobRan, result);
    const _QXJOBMONITOR m = watch.Read();
    EXPECT_EQ(kJmStatusCrashed, m.ulJobStatus);
    EXPECT_EQ(kJmPhaseOtherEnded, m.ulJobPhase);
    EXPECT_EQ(-1, coreapi_test::HostMode(ScriptPath(941)));
}

TEST(ArchiveJob, TheHostNameIsReadAlsoWithoutABuffer) {
    wchar_t name[256] = {L'x'};
    ASSERT_EQ(1u, QxArchiveGetDNSHostName(name));
    EXPECT_NE(L'\0', name[0]);
    EXPECT_EQ(1u, QxArchiveGetDNSHostName(nullptr));
}

TEST(ArchiveSchedule, AnUnreachableDestinationFailsBeforeTheDatabaseIsAsked) {
    NET_CONN_INFO info{};
    SetNetConnField(info.szDestPath, L"\\\\no-such-server\\share\\dest");
    std::vector<ARCHIVE_JOB_REC> records;
    const DWORD rc = QxGetLastArchiveJobStatus(&info, records);
    EXPECT_NE(0u, rc);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(rc, QxGetNextScheduleArchiveJob(&info, records));
    EXPECT_EQ(rc, QxGetArchiveJobByScheduleStatus(&info, 1, records, 0));
    EXPECT_EQ(rc, QxClearPendingArchiveJobs(&info));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxClearPendingArchiveJobs(nullptr));
}

TEST(ArchiveSchedule, CallsAnswerAsTheArchiveDatabaseOnAReachableFolder) {
    const std::wstring dest = W(nox_test::MakeTempFolder("arch-sched"));
    NET_CONN_INFO info{};
    SetNetConnField(info.szDestPath, dest);
    std::vector<ARCHIVE_JOB_REC> ours, theirs;
    EXPECT_EQ(QxGetLastArchiveJobStatusHelper(&info, theirs), QxGetLastArchiveJobStatus(&info, ours));
    EXPECT_EQ(theirs.size(), ours.size());
    ours.clear();
    theirs.clear();
    EXPECT_EQ(QxGetNextScheduleArchiveJobInfoHelper(&info, theirs), QxGetNextScheduleArchiveJob(&info, ours));
    EXPECT_EQ(theirs.size(), ours.size());
}

}  // namespace
