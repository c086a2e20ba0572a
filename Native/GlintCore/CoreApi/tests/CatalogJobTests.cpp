// Catalog jobs: the credential pipe (exact bytes, only to the started
// program, a bounded wait), the running-job mutex, and the catalog program
// run end to end on a real session of a share that needs its account.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "ChildProcesses.h"
#include "CoreApiCatalogJobs.h"
#include "CoreApiJobMonitor.h"
#include "CoreApiJobs.h"
#include "CoreApiProxies.h"
#include "CoreApiTestSupport.h"
#include "CoreFuncsSessions.h"
#include "Files.h"
#include "Jobs/CredentialPipe.h"
#include "KernelObjects.h"
#include "Launch/JobLaunch.h"
#include "Pipes.h"
#include "ShareConnections.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

std::wstring W(const std::string& s) { return plat::FromUtf8(s); }

// The block the pipe must carry for a text.
std::string BlockOf(const std::wstring& text) {
    std::string b = plat::ToUtf16LeBytes(text);
    b.resize(kCredentialBlockBytes, '\0');
    return b;
}

// A child that connects to its own credential pipe and exits 0 when it read
// exactly the expected block (1 no pipe, 2 no message, 3 other bytes).
pid_t ClientExpecting(const std::string& expected) {
    return nox_test::RunInChild([expected] {
        std::unique_ptr<plat::PipeClient> pipe;
        const std::wstring name = CatalogCredentialPipeName(static_cast<DWORD>(::getpid()));
        for (int i = 0; plat::PipeClient::Open(name, &pipe) != 0; ++i)
            if (i > 400)
                return 1;
            else
                ::usleep(10000);
        std::string m;
        if (pipe->Read(&m, 10000)) return 2;
        return m == expected ? 0 : 3;
    });
}

TEST(CredentialPipe, TheStartedProgramReceivesExactlyTheBlock) {
    const std::wstring exact = std::wstring(200, L'u') + L"\n" + std::wstring(311, L'\u00e9');  // 512 units
    const std::wstring shorter = L"DOM\\alice\npa\u00dfw\u00f6rd";
    for (const std::wstring& text : {exact, shorter}) {
        const std::string block = BlockOf(text);
        if (text.size() == kCredentialTextUnits) {
            EXPECT_NE('\0', block[kCredentialBlockBytes - 2]) << "no terminator of its own";
        }
        const pid_t pid = ClientExpecting(block);
        EXPECT_TRUE(coreapi::SendCatalogCredentials(text, static_cast<DWORD>(pid), 10000));
        EXPECT_EQ(0, nox_test::WaitChild(pid));
    }
}

TEST(CredentialPipe, AnotherProcessThatConnectsFirstGetsNothing) {
    // The started program: it waits until told, then tries its pipe.
    nox_test::SignalPipe go;
    const pid_t program = nox_test::RunInChild([&go] {
        go.Receive();
        std::unique_ptr<plat::PipeClient> pipe;
        // The server has closed its pipe after the impostor: nothing to open.
        return plat::PipeClient::Open(CatalogCredentialPipeName(static_cast<DWORD>(::getpid())), &pipe) ? 0 : 5;
    });
    const pid_t impostor = nox_test::RunInChild([program] {
        std::unique_ptr<plat::PipeClient> pipe;
        const std::wstring name = CatalogCredentialPipeName(static_cast<DWORD>(program));
        for (int i = 0; plat::PipeClient::Open(name, &pipe) != 0; ++i)
            if (i > 400)
                return 1;
            else
                ::usleep(10000);
        std::string m;
        // Nothing comes: the server closes the connection without a message.
        return pipe->Read(&m, 10000) == ERROR_BROKEN_PIPE ? 0 : 2;
    });
    EXPECT_FALSE(coreapi::SendCatalogCredentials(L"user\nsecret", static_cast<DWORD>(program), 10000));
    EXPECT_EQ(0, nox_test::WaitChild(impostor));
    go.Send();
    EXPECT_EQ(0, nox_test::WaitChild(program));
}

// A program that runs but never connects, let go once the send gave up:
// the send of text (waiting at most timeoutMs) fails.
void ExpectNotSentToAnIdleProgram(const std::wstring& text, DWORD timeoutMs) {
    nox_test::SignalPipe end;
    const pid_t idle = nox_test::RunInChild([&end] {
        end.Receive();
        return 0;
    });
    EXPECT_FALSE(coreapi::SendCatalogCredentials(text, static_cast<DWORD>(idle), timeoutMs));
    end.Send();
    EXPECT_EQ(0, nox_test::WaitChild(idle));
}

TEST(CredentialPipe, TheWaitIsBoundedAndEndsWithTheProgram) {
    // A program that never connects: the wait ends at its bound.
    ExpectNotSentToAnIdleProgram(L"u\np", 300);
    // A program that ends without connecting ends the wait long before its bound.
    const pid_t quick = nox_test::RunInChild([] { return 0; });
    DWORD code = 0;
    (void)code;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(coreapi::SendCatalogCredentials(L"u\np", static_cast<DWORD>(quick), 60000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_EQ(0, nox_test::WaitChild(quick));
}

TEST(CredentialPipe, ATextLongerThanTheBlockIsNotSent) { ExpectNotSentToAnIdleProgram(std::wstring(513, L'x'), 5000); }

TEST(CatalogJobMutex, NamesAndTheRunningTest) {
    EXPECT_EQ(L"GENCAT_D:_Backup_5_0", CatalogJobMutexName(L"D:\\Backup\\", 5, 0));
    EXPECT_EQ(L"GENCAT___1_-1", CatalogJobMutexName(L"\\\\", 1, -1));
    const std::wstring longDest(300, L'a');
    EXPECT_EQ(L"GENCAT_" + std::wstring(228, L'a') + L"_2_3", CatalogJobMutexName(longDest.c_str(), 2, 3));

    EXPECT_FALSE(QxIsCatalogJobRunning(L"D:\\Backup\\", 5, 0));
    nox_test::SignalPipe held, release;
    const pid_t holder = nox_test::RunInChild([&] {
        std::unique_ptr<plat::NamedMutex> m;
        if (plat::NamedMutex::Create(L"GENCAT_D:_Backup_5_0", true, &m)) return 1;
        held.Send();
        release.Receive();
        return 0;
    });
    held.Receive();
    EXPECT_TRUE(QxIsCatalogJobRunning(L"D:\\Backup\\", 5, 0));
    EXPECT_TRUE(QxIsCatalogJobRunning(L"D:\\Backup", 5, 0));
    EXPECT_FALSE(QxIsCatalogJobRunning(L"D:\\Backup\\", 5, 1));
    release.Send();
    EXPECT_EQ(0, nox_test::WaitChild(holder));
    EXPECT_FALSE(QxIsCatalogJobRunning(L"D:\\Backup\\", 5, 0));
}

// A session made by a real backup on the share "\\catnas\dest", which only
// its account may reach.
class CatalogRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = nox_test::MakeTempFolder("catroad");
        share_ = dir_ + "/share";
        ASSERT_EQ(0, ::mkdir(share_.c_str(), 0700));
        const std::string disk = coreapi_test::MakeDisk(dir_, 9, 1u << 20);
        _QXJOBSCRIPT r = coreapi_test::BackupRecord(910, disk, share_ + "/dest");
        ASSERT_EQ(kLaunchStarted, QxBackup(&r));
        coreapi::WaitForWaiters();
        // The share is known to every process through the path table.
        nox_test::WriteHostFile(nox_test::TestDataRoot() + "/paths.conf", "\\\\catnas\\dest = " + share_ + "/dest\n");
        plat::PathMap::SetShare(L"catnas", L"dest", share_ + "/dest");
        ASSERT_EQ(0u, plat::ShareAccounts::Add(L"catnas", L"dest", L"DOM\\cataloguser", kPassword));
    }
    static void TearDownTestSuite() {
        plat::ShareAccounts::Remove(L"catnas", L"dest", L"DOM\\cataloguser");
        WNetCancelConnection2W(L"\\\\catnas\\dest", 0, TRUE);
    }

    static DWORD RunJob(DWORD jobId, const wchar_t* password) {
        CatalogJobRequest req{};
        req.ulJobId = jobId;
        req.ulArg1 = 1;  // the first session
        req.ulArg2 = 0;  // all its volumes
        req.pwszArgPath = L"\\\\catnas\\dest";
        req.pwszUserName = L"DOM\\cataloguser";
        req.pwszPassword = password;
        return QxCatalogJob(&req);
    }

    using Watch = coreapi_test::Watch;

    static inline const wchar_t* kPassword = L"Cat-S3cret-Pass";
    static inline std::string dir_, share_;
};

TEST_F(CatalogRoad, AWrongPasswordReachesNothingAndTheJobShowsTheFailure) {
    Watch watch(921);
    EXPECT_EQ(kCatalogJobRan, RunJob(921, L"not-the-password"));
    const _QXJOBMONITOR rec = watch.Read();
    EXPECT_EQ(3u, rec.ulJobStatus);
    EXPECT_EQ(kJmPhaseOtherEnded, rec.ulJobPhase);
    EXPECT_EQ(kJobTypeCatalog, rec.ulJobType);
    std::vector<std::string> files;
    coreapi_test::CollectFiles(share_ + "/dest", &files);
    for (const auto& f : files) EXPECT_EQ(std::string::npos, f.find(".cat")) << f;
}

TEST_F(CatalogRoad, TheProgramTakesItsAccountFromThePipeAndWritesTheCatalogs) {
    const std::string pause = dir_ + "/go";
    ::setenv("NOX_CATALOGBUILDER_PAUSE_FILE", pause.c_str(), 1);
    Watch watch(922);
    DWORD result = 99;
    std::thread job([&] { result = RunJob(922, kPassword); });
    pid_t builder = 0;
    for (int i = 0; i < 3000 && !builder; ++i) {
        builder = nox_test::FindChild("CatalogBuilder");
        if (!builder) ::usleep(10000);
    }
    ASSERT_NE(0, builder);
    const std::string secret8 = plat::ToUtf8(kPassword);
    const std::string secret16 = plat::ToUtf16LeBytes(kPassword);
    const std::string cmdline = nox_test::StartedProcessFile(builder, "cmdline");
    EXPECT_NE(std::string::npos, cmdline.find("catnas"));
    EXPECT_EQ(std::string::npos, cmdline.find(secret8));
    const std::string environ = nox_test::StartedProcessFile(builder, "environ");
    EXPECT_FALSE(environ.empty());
    EXPECT_EQ(std::string::npos, environ.find(secret8));
    EXPECT_EQ(std::string::npos, environ.find(secret16));
    nox_test::WriteHostFile(pause, "");
    job.join();
    ::unsetenv("NOX_CATALOGBUILDER_PAUSE_FILE");
    EXPECT_EQ(kCatalogJobRan, result);

    // The job reported its end; CoreApi wrote the end phase.
    const _QXJOBMONITOR rec = watch.Read();
    EXPECT_EQ(1u, rec.ulJobStatus);
    EXPECT_EQ(kJmPhaseOtherEnded, rec.ulJobPhase);
    // The catalogs are there as SessionKeeper and the recovery points read them.
    std::vector<CatalogInfo> items;
    ASSERT_EQ(0u, QxSCheckCatalogExist(W(share_ + "/dest"), 1, items));
    ASSERT_FALSE(items.empty());
    for (const CatalogInfo& c : items) EXPECT_EQ(kCatalogStatePresent, c.CatalogState);
    std::vector<std::string> files;
    coreapi_test::CollectFiles(share_ + "/dest", &files);
    size_t catalogs = 0;
    for (const auto& f : files) catalogs += f.size() > 4 && f.compare(f.size() - 4, 4, ".cat") == 0;
    EXPECT_EQ(items.size(), catalogs);
    // No file the job or its libraries wrote holds the password, in either encoding.
    files.clear();
    coreapi_test::CollectFiles(coreapi_test::InstallEnvironment::install, &files);
    coreapi_test::CollectFiles(nox_test::TestDataRoot(), &files);
    coreapi_test::CollectFiles(share_, &files);
    for (const auto& f : files) {
        const std::string bytes = nox_test::ReadHostFile(f);
        EXPECT_EQ(std::string::npos, bytes.find(secret8)) << f;
        EXPECT_EQ(std::string::npos, bytes.find(secret16)) << f;
    }
    // While no catalog program runs, the job is not seen running.
    EXPECT_FALSE(QxIsCatalogJobRunning(L"\\\\catnas\\dest", 1, 0));
}

TEST_F(CatalogRoad, AProgramThatFindsItsSessionBusyEndsWith183AndLeavesTheMonitorAlone) {
    nox_test::SignalPipe held, release;
    const pid_t holder = nox_test::RunInChild([&] {
        std::unique_ptr<plat::NamedMutex> m;
        if (plat::NamedMutex::Create(CatalogJobMutexName(L"\\\\catnas\\dest", 1, 0), true, &m)) return 1;
        held.Send();
        release.Receive();
        return 0;
    });
    held.Receive();
    EXPECT_TRUE(QxIsCatalogJobRunning(L"\\\\catnas\\dest\\", 1, 0));
    Watch watch(923);
    EXPECT_EQ(kCatalogJobRan, RunJob(923, kPassword));
    const _QXJOBMONITOR rec = watch.Read();
    EXPECT_EQ(0u, rec.ulJobStatus);
    EXPECT_EQ(0u, rec.ulJobPhase);
    release.Send();
    EXPECT_EQ(0, nox_test::WaitChild(holder));
}

}  // namespace
