// The catalog manager's generator: on-demand catalog jobs queued through
// CoreApi on a session of a share that needs its account, the generator
// started and watched by CoreApi (monitor, job folder, cancel refused, end
// phase), the catalogs it writes read back as SessionKeeper reads them, and
// its failures shown in the monitor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "Bindings/CatalogBindings.h"
#include "CoreApiCatalogManager.h"
#include "ChildProcesses.h"
#include "Context/JobContext.h"
#include "CoreApiCatalogJobs.h"
#include "CoreApiJobMonitor.h"
#include "CoreApiJobs.h"
#include "CoreApiProxies.h"
#include "CoreApiTestSupport.h"
#include "Files.h"
#include "Launch/JobLaunch.h"
#include "NetConnInfo.h"
#include "ShareConnections.h"
#include "TestSupport.h"
#include "Text.h"

extern "C" DWORD QxCancelJob(DWORD jobId, const wchar_t* name);

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

constexpr const wchar_t* kShare = L"\\\\catgen\\dest";
constexpr const wchar_t* kUser = L"DOM\\genuser";
constexpr const wchar_t* kPassword = L"Gen-S3cret-Pass";

// Polls until the condition holds (at most a minute); false when it never did.
bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 6000; ++i) {
        if (condition()) return true;
        ::usleep(10000);
    }
    return false;
}

using coreapi_test::Watch;

// A session made by a real backup on the share "\\catgen\dest", which only
// its account may reach.
class CatalogGenerator : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = nox_test::MakeTempFolder("catgen");
        share_ = dir_ + "/share";
        ASSERT_EQ(0, ::mkdir(share_.c_str(), 0700));
        const std::string disk = coreapi_test::MakeDisk(dir_, 11, 1u << 20);
        _QXJOBSCRIPT r = coreapi_test::BackupRecord(940, disk, share_ + "/dest");
        ASSERT_EQ(kLaunchStarted, QxBackup(&r));
        coreapi::WaitForWaiters();
        nox_test::WriteHostFile(nox_test::TestDataRoot() + "/paths.conf", "\\\\catgen\\dest = " + share_ + "/dest\n");
        plat::PathMap::SetShare(L"catgen", L"dest", share_ + "/dest");
        ASSERT_EQ(0u, plat::ShareAccounts::Add(L"catgen", L"dest", kUser, kPassword));
    }
    static void TearDownTestSuite() {
        plat::ShareAccounts::Remove(L"catgen", L"dest", kUser);
        WNetCancelConnection2W(kShare, 0, TRUE);
    }
    void TearDown() override {
        ::unsetenv("NOX_CATALOGMAKER_PAUSE_FILE");
        WNetCancelConnection2W(kShare, 0, TRUE);
    }

    static NET_CONN_INFO Connection(const wchar_t* password) {
        NET_CONN_INFO c{};
        SetNetConnField(c.szDestPath, kShare);
        SetNetConnField(c.szUserName, kUser);
        SetNetConnField(c.szPassword, password);
        return c;
    }
    // The generator's credentials: domain, user, password, destination.
    struct Credentials {
        wchar_t slots[4][260] = {};
        explicit Credentials(const wchar_t* password) {
            std::wcsncpy(slots[1], kUser, 259);
            std::wcsncpy(slots[2], password, 259);
            std::wcsncpy(slots[3], kShare, 259);
        }
    };
    static std::wstring JobFolder(DWORD jobId) {
        std::wstring root;
        EXPECT_EQ(0u, coreapi::JobFoldersRoot(&root));
        return coreapi::JobFolderOf(root, jobId);
    }
    static std::vector<std::wstring> Queued(DWORD kind) {
        std::vector<std::wstring> guids;
        EXPECT_EQ(0u, coreapi::QueuedCatalogSessions(guids, kind, nullptr));
        return guids;
    }
    // Waits for the watcher to settle the job: the end phase written and the
    // job folder gone.
    static bool Settled(Watch& watch, DWORD jobId) {
        return Eventually(
            [&] { return watch.Read().ulJobPhase == kJmPhaseCatalogEnded && !plat::PathExists(JobFolder(jobId)); });
    }

    // Runs the generator as job jobId with the account's password for the
    // kind of jobs and destination, and waits for it to settle; *status gets
    // the status it ended with.
    static void RunGenerator(DWORD jobId, const wchar_t* password, DWORD kind, const wchar_t* destination,
                             uint32_t* status) {
        Watch watch(jobId);
        Credentials account(password);
        ASSERT_EQ(0u, QxStartCatalogGenerator(0, jobId, nullptr, kind, destination, 0, account.slots));
        ASSERT_TRUE(Settled(watch, jobId));
        *status = watch.Read().ulJobStatus;
    }

    static inline std::string dir_, share_;
};

TEST_F(CatalogGenerator, AQueuedSessionGetsItsCatalogsAndTheJobAnswersAsAGenerator) {
    const std::wstring dest = W(share_ + "/dest");
    EXPECT_FALSE(QxIsCatalogAvailable(kCatalogQueueFileSystem, kShare, 1, 0));
    EXPECT_FALSE(QxIsCatalogJobInQueue(kCatalogQueueFileSystem, kShare, 1, 0));

    // The account is checked when the job is queued; a wrong one queues nothing.
    NET_CONN_INFO wrong = Connection(L"not-the-password");
    EXPECT_NE(0u, QxSaveJS4FSOndemand(&wrong, 1, nullptr, 0, 0));
    EXPECT_TRUE(Queued(kCatalogQueueFileSystem).empty());
    WNetCancelConnection2W(kShare, 0, TRUE);

    NET_CONN_INFO right = Connection(kPassword);
    ASSERT_EQ(0u, QxSaveJS4FSOndemand(&right, 1, L"vm-0001", 0, 0));
    WNetCancelConnection2W(kShare, 0, TRUE);
    EXPECT_EQ(0u, QxSaveJS4FSOndemand(&right, 1, L"vm-0001", 0, 0));  // queued once only
    WNetCancelConnection2W(kShare, 0, TRUE);
    const std::vector<std::wstring> guids = Queued(kCatalogQueueFileSystem);
    ASSERT_EQ(1u, guids.size());
    EXPECT_EQ(38u, guids[0].size()) << plat::ToUtf8(guids[0]);
    std::vector<std::wstring> ofVm;
    EXPECT_EQ(0u, coreapi::QueuedCatalogSessions(ofVm, kCatalogQueueFileSystem, L"VM-0001"));
    EXPECT_EQ(guids, ofVm);
    EXPECT_EQ(0u, coreapi::QueuedCatalogSessions(ofVm, kCatalogQueueFileSystem, L"vm-0002"));
    EXPECT_TRUE(ofVm.empty());
    EXPECT_TRUE(QxIsCatalogJobInQueue(kCatalogQueueFileSystem, kShare, 1, 0));
    EXPECT_TRUE(QxIsCatalogJobInQueue(kCatalogQueueFileSystem, L"\\\\CATGEN\\dest\\", 1, 0));
    EXPECT_TRUE(QxIsCatalogJobInQueue(kCatalogQueueAll, kShare, 1, 0));
    EXPECT_FALSE(QxIsCatalogJobInQueue(kCatalogQueueExchangeGrt, kShare, 1, 0));
    EXPECT_FALSE(QxIsCatalogJobInQueue(kCatalogQueueFileSystem, kShare, 1, 1));

    // The generator, held before its first job so that the running job can be looked at.
    const std::string pause = dir_ + "/go";
    ::setenv("NOX_CATALOGMAKER_PAUSE_FILE", pause.c_str(), 1);
    Watch watch(941);
    Credentials account(kPassword);
    uint32_t pid = 0;
    ASSERT_EQ(0u, QxStartCatalogGenerator(7, 941, &pid, kCatalogQueueFileSystem, kShare, 0, account.slots));
    ASSERT_NE(0u, pid);
    _QXJOBMONITOR rec = watch.Read();
    EXPECT_EQ(kJmStatusRunning, rec.ulJobStatus);
    EXPECT_EQ(kJobTypeCatalogGenerator, rec.ulJobType);
    coreapi::JobContext context{};
    ASSERT_EQ(0u, coreapi::ReadJobContext(JobFolder(941), &context));
    EXPECT_EQ(941u, context.ulJobId);
    EXPECT_EQ(7u, context.ulParam);
    EXPECT_EQ(kJobTypeCatalogGenerator, context.ulJobType);
    EXPECT_EQ(pid, context.ulProcessId);
    EXPECT_EQ(941u, context.ulMonitorId);
    EXPECT_TRUE(coreapi::JobFolderIsLive(JobFolder(941)));  // a job program by its name
    // A generator cannot be cancelled: nothing is written.
    EXPECT_EQ(0xFFFFFFFFu, QxCancelJob(941, nullptr));
    rec = watch.Read();
    EXPECT_EQ(kJmStatusRunning, rec.ulJobStatus);
    EXPECT_EQ(0u, rec.ulJobPhase);
    // The account is in neither its command line nor its environment.
    const std::string secret8 = plat::ToUtf8(kPassword);
    const std::string secret16 = plat::ToUtf16LeBytes(kPassword);
    const std::string cmdline = nox_test::StartedProcessFile(static_cast<pid_t>(pid), "cmdline");
    EXPECT_NE(std::string::npos, cmdline.find("CatalogMaker"));
    EXPECT_EQ(std::string::npos, cmdline.find(secret8));
    const std::string environ = nox_test::StartedProcessFile(static_cast<pid_t>(pid), "environ");
    EXPECT_EQ(std::string::npos, environ.find(secret8));
    EXPECT_EQ(std::string::npos, environ.find(secret16));

    nox_test::WriteHostFile(pause, "");
    ASSERT_TRUE(Settled(watch, 941));
    rec = watch.Read();
    EXPECT_EQ(kJmStatusRunning, rec.ulJobStatus);  // ended with 0: the status stays

    // The catalogs are there as SessionKeeper and the catalog manager read them.
    EXPECT_TRUE(Queued(kCatalogQueueFileSystem).empty());
    EXPECT_FALSE(QxIsCatalogJobInQueue(kCatalogQueueFileSystem, kShare, 1, 0));
    std::vector<CatalogInfo> items;
    ASSERT_EQ(0u, QxSCheckCatalogExist(dest, 1, items));
    ASSERT_FALSE(items.empty());
    for (const CatalogInfo& c : items) EXPECT_EQ(kCatalogStatePresent, c.CatalogState);
    EXPECT_TRUE(QxIsCatalogAvailable(kCatalogQueueFileSystem, dest.c_str(), 1, 0));
    EXPECT_FALSE(QxIsCatalogAvailable(kCatalogQueueExchangeGrt, dest.c_str(), 1, 0));
    // No file of the installation, the data root or the share holds the password.
    std::vector<std::string> files;
    for (const std::string& root : {coreapi_test::InstallEnvironment::install, nox_test::TestDataRoot(), share_})
        coreapi_test::CollectFiles(root, &files);
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
        const std::string bytes = nox_test::ReadHostFile(f);
        EXPECT_EQ(std::string::npos, bytes.find(secret8)) << f;
        EXPECT_EQ(std::string::npos, bytes.find(secret16)) << f;
    }
}

TEST_F(CatalogGenerator, FailuresShowInTheMonitorAndAnUnreachableDestinationKeepsItsJobs) {
    NET_CONN_INFO right = Connection(kPassword);
    ASSERT_EQ(0u, QxSaveJS4FSOndemand(&right, 1, nullptr, 0, 0));
    WNetCancelConnection2W(kShare, 0, TRUE);
    ASSERT_EQ(0u, QxSaveJobScriptForExchGRT(&right, 1, 1, 0, nullptr));
    WNetCancelConnection2W(kShare, 0, TRUE);
    EXPECT_EQ(0u, QxSaveJobScriptForExchGRT2(&right, 1, 1, 0, nullptr, 0));  // the same job
    WNetCancelConnection2W(kShare, 0, TRUE);
    EXPECT_TRUE(QxIsCatalogJobInQueue(kCatalogQueueExchangeGrt, kShare, 1, 1));

    uint32_t status = 0;
    // A wrong account: the destination is not reached, its jobs stay queued.
    ASSERT_NO_FATAL_FAILURE(RunGenerator(951, L"not-the-password", kCatalogQueueAll, nullptr, &status));
    EXPECT_EQ(kJmStatusCrashed, status);
    EXPECT_TRUE(QxIsCatalogJobInQueue(kCatalogQueueFileSystem, kShare, 1, 0));
    EXPECT_TRUE(QxIsCatalogJobInQueue(kCatalogQueueExchangeGrt, kShare, 1, 1));
    // No granular catalog can be made here: the job is taken off as failed;
    // the file-system job of another kind is left alone.
    ASSERT_NO_FATAL_FAILURE(RunGenerator(952, kPassword, kCatalogQueueExchangeGrt, kShare, &status));
    EXPECT_EQ(kJmStatusCrashed, status);
    EXPECT_FALSE(QxIsCatalogJobInQueue(kCatalogQueueExchangeGrt, kShare, 1, 1));
    EXPECT_TRUE(QxIsCatalogJobInQueue(kCatalogQueueFileSystem, kShare, 1, 0));
    // The rest of the queue, with the account: done, status kept, phase 191.
    ASSERT_NO_FATAL_FAILURE(RunGenerator(953, kPassword, kCatalogQueueAll, kShare, &status));
    EXPECT_EQ(kJmStatusRunning, status);
    EXPECT_FALSE(QxIsCatalogJobInQueue(kCatalogQueueAll, kShare, 1, 0));
}

TEST_F(CatalogGenerator, RefusalsOfTheCatalogManagerComeBackUnchanged) {
    // Bad saves.
    NET_CONN_INFO right = Connection(kPassword);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxSaveJS4FSOndemand(nullptr, 1, nullptr, 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxSaveJS4FSOndemand(&right, 0, nullptr, 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxSaveJobScriptForExchGRT(&right, 1, 0, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), QxSaveJS4FSOndemand(&right, 1, L"vm\n1", 0, 0));
    EXPECT_NE(0u, QxSaveJS4FSOndemand(&right, 77, nullptr, 0, 0));  // no such session
    EXPECT_NE(0u, QxSaveJS4FSOndemand(&right, 1, nullptr, 9, 0));   // no such volume
    WNetCancelConnection2W(kShare, 0, TRUE);
    EXPECT_TRUE(Queued(kCatalogQueueFileSystem).empty());
    EXPECT_FALSE(QxIsCatalogJobInQueue(kCatalogQueueAll, nullptr, 1, 0));
    EXPECT_FALSE(QxIsCatalogAvailable(kCatalogQueueFileSystem, nullptr, 1, 0));

    // A kind the catalog manager does not know: its code, no monitor record, no job folder.
    uint32_t pid = 0;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              QxStartCatalogGenerator(0, 961, &pid, 5, nullptr, 0, nullptr));
    EXPECT_EQ(0u, pid);
    EXPECT_FALSE(plat::PathExists(JobFolder(961)));

    // Nothing queued and no account: the generator ends with 0 at once.
    Watch watch(962);
    ASSERT_EQ(0u, QxStartCatalogGenerator(0, 962, nullptr, kCatalogQueueFileSystem, nullptr, 0, nullptr));
    ASSERT_TRUE(Settled(watch, 962));
    EXPECT_EQ(kJmStatusRunning, watch.Read().ulJobStatus);
    EXPECT_EQ(kJobTypeCatalogGenerator, watch.Read().ulJobType);
}

}  // namespace
