// Job ids, the running-job tests over the job programs' mutexes (held by
// another process), error texts from the system and from the message library,
// and the log mover's history folders.
#include <gtest/gtest.h>

#include <memory>

#include "CoreApiJobs.h"
#include "CoreApiTestSupport.h"
#include "Files.h"
#include "KernelObjects.h"
#include "Frame/LogHistory.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

// Drives the exported job functions and the log mover against real system state. MutexHolder has a
// child process own named mutexes, so the checks made here see them held by another process; when
// a holder goes out of scope the names are free again, and the order of scopes in a test is
// therefore part of what it checks. The error text tests only compare strings and the last error.
// The log tests build a small installation in a temporary folder and look at the files afterwards.
auto* const g_env = ::testing::AddGlobalTestEnvironment(new coreapi_test::InstallEnvironment);

// Holds the named mutexes in a child process until released.
class MutexHolder {
public:
    // Blocks on ready_ until the child has created every mutex, so a check made right after
    // construction can't run too early.
    explicit MutexHolder(std::vector<std::wstring> names) {
        pid_ = nox_test::RunInChild([this, names]() {
            // Keeps the mutex objects alive until the child is released; without it each would be
            // destroyed at the end of its loop pass.
            std::vector<std::unique_ptr<plat::NamedMutex>> held;
            for (const auto& n : names) {
                std::unique_ptr<plat::NamedMutex> m;
                if (plat::NamedMutex::Create(n, true, &m)) return 1;
                held.push_back(std::move(m));
            }
            ready_.Send();
            release_.Receive();
            return 0;
        });
        ready_.Receive();
    }
    // Waits for the child to exit as well as releasing it, so the next check in the test finds the
    // names free.
    ~MutexHolder() {
        release_.Send();
        nox_test::WaitChild(pid_);
    }

private:
    nox_test::SignalPipe ready_, release_;
    pid_t pid_;
};

TEST(JobIds, IdsGrowByOneAndTheCurrentIdNeedsARunningJob) {
    DWORD a = 0, b = 0;
    ASSERT_EQ(1u, QxGetJobId(&a));
    ASSERT_EQ(1u, QxGetJobId(&b));
    EXPECT_EQ(a + 1, b);
    // Ids have been handed out by now, yet without a held job mutex the answer is 0.
    EXPECT_EQ(0u, QxGetCurrentJobId());
    MutexHolder job({kJobProcessMutexName});
    EXPECT_EQ(b, QxGetCurrentJobId());
}

TEST(RunningJobs, JobMutexAndSessionScan) {
    EXPECT_EQ(0u, QxCheckJobExist());
    {
        MutexHolder job({kJobProcessMutexName});
        EXPECT_EQ(1u, QxCheckJobExist());
    }
    {
        // A session scan holds the job mutex too; it keeps no new job out.
        MutexHolder scan({kJobProcessMutexName, kSessionScanMutexName});
        // Both mutexes are held here, and the scan's one turns the answer from 1 to 0.
        EXPECT_EQ(0u, QxCheckJobExist());
        EXPECT_EQ(0u, QxGetCurrentJobId());
    }
    EXPECT_EQ(0u, QxCheckJobExist());
}

TEST(RunningJobs, EachArchiveKindAndTheRecoveryJob) {
    struct Case {
        const wchar_t* mutex;
        DWORD (*check)();
    };
    const Case cases[] = {
        {kArchiveJobMutexName, QxCheckArchivebackupJobExist},
        {kArchiveRestoreJobMutexName, QxCheckArchiveRestoreJobExist},
        {kArchivePurgeJobMutexName, QxCheckArchivePurgeJobExist},
        {kArchiveCatalogSyncJobMutexName, QxCheckArchiveCatalogSyncJobExist},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(0u, c.check()) << plat::ToUtf8(c.mutex);
        // Lives to the end of the loop pass, so the next kind starts with nothing held.
        MutexHolder held({c.mutex});
        EXPECT_EQ(1u, c.check()) << plat::ToUtf8(c.mutex);
        for (const Case& other : cases) {
            // Comparing addresses is enough, since both pointers come from the same table.
            if (other.mutex != c.mutex) {
                EXPECT_EQ(0u, other.check());
            }
        }
    }
    const std::wstring vm = std::wstring(kRecoveryVmMutexPrefix) + L".vc01.vm7";
    EXPECT_EQ(0u, QxCheckRecoveryVMJobExist(L"vc01", L"vm7"));
    MutexHolder held({vm});
    EXPECT_EQ(1u, QxCheckRecoveryVMJobExist(L"vc01", L"vm7"));
    EXPECT_EQ(0u, QxCheckRecoveryVMJobExist(L"vc01", L"vm8"));
}

TEST(ErrorTexts, SystemAndEngineCodes) {
    std::wstring text;
    ASSERT_EQ(1u, QxGetErrorMsg(5, &text));
    // Only as much of the system's text as was returned is compared, because the returned one has
    // no line ends.
    EXPECT_EQ(::GetErrorText(5).substr(0, text.size()), text);
    EXPECT_EQ(std::wstring::npos, text.find_first_of(L"\r\n"));
    // An empty text would pass the prefix comparison above.
    EXPECT_FALSE(text.empty());

    ASSERT_EQ(1u, QxGetErrorMsg(0xE0000081, &text));
    EXPECT_EQ(L"The backup destination cannot be reached.", text);
    ASSERT_EQ(1u, QxGetErrorMsg(0xE00000B7, &text));
    EXPECT_NE(std::wstring::npos, text.find(L"Another job"));

    // An engine code outside the table asks for string 0, which has no text.
    text = L"left over";
    EXPECT_EQ(0u, QxGetErrorMsg(0xE0001234, &text));
    EXPECT_TRUE(text.empty());
    // 1814 is ERROR_RESOURCE_NAME_NOT_FOUND.
    EXPECT_EQ(1814u, GetLastError());
}

TEST(LogHistory, FoldersAreNumberedAndAtMostThreeKept) {
    const std::string install = nox_test::MakeTempFolder("logs");
    const std::string logs = install + "/logs";
    ASSERT_EQ(0, ::mkdir(logs.c_str(), 0755));
    CModuleLog log(L"CoreApi");
    coreapi::QxLogCfg cfg(log, plat::FromUtf8(install));

    std::wstring next;
    // Only a name is returned: the mkdir of LogHistory0 below succeeds, so the call has not
    // created the folder.
    ASSERT_EQ(0u, cfg.GetLogFolder(&next));
    EXPECT_EQ(plat::FromUtf8(install) + L"\\logs\\LogHistory0", next);

    for (const char* n : {"LogHistory0", "LogHistory1", "LogHistory2"})
        ASSERT_EQ(0, ::mkdir((logs + "/" + n).c_str(), 0755));
    ASSERT_EQ(0u, cfg.GetLogFolder(&next));
    // With 0, 1 and 2 present the next number is 3, and 0 is deleted to make room, leaving three
    // once 3 exists.
    EXPECT_EQ(plat::FromUtf8(install) + L"\\logs\\LogHistory3", next);
    EXPECT_FALSE(plat::PathExists(plat::FromUtf8(logs + "/LogHistory0")));
    EXPECT_TRUE(plat::PathExists(plat::FromUtf8(logs + "/LogHistory1")));
}

TEST(LogHistory, LogsMoveButActivityLogsAndNamesTakenStay) {
    const std::string install = nox_test::MakeTempFolder("move");
    const std::string logs = install + "/logs";
    ASSERT_EQ(0, ::mkdir(logs.c_str(), 0755));
    // Each file holds its own name, so its content later tells which file ended up where.
    for (const char* n : {"CoreApi.log", "BlockStore.log", "activity.log", "notes.txt"})
        nox_test::WriteHostFile(logs + "/" + n, n);
    ASSERT_EQ(0, ::mkdir((logs + "/LogHistory0").c_str(), 0755));
    nox_test::WriteHostFile(logs + "/LogHistory0/BlockStore.log", "older");
    CModuleLog log(L"CoreApi");
    coreapi::QxLogCfg cfg(log, plat::FromUtf8(install));
    const std::wstring target = plat::FromUtf8(logs + "/LogHistory0");
    // The result is 0 even though BlockStore.log could not move.
    EXPECT_EQ(0u, cfg.MoveLogs(cfg.LogFolder(), target));
    EXPECT_EQ("CoreApi.log", nox_test::ReadHostFile(logs + "/LogHistory0/CoreApi.log"));
    EXPECT_EQ("older", nox_test::ReadHostFile(logs + "/LogHistory0/BlockStore.log"));
    EXPECT_EQ("BlockStore.log", nox_test::ReadHostFile(logs + "/BlockStore.log"));
    EXPECT_EQ("activity.log", nox_test::ReadHostFile(logs + "/activity.log"));
    EXPECT_EQ("notes.txt", nox_test::ReadHostFile(logs + "/notes.txt"));

    EXPECT_EQ(ERROR_INVALID_PARAMETER, cfg.MoveLogs(L"", target));
    const std::string empty = nox_test::MakeTempFolder("empty");
    // A folder that exists but has no logs to move also gives an error.
    EXPECT_NE(0u, cfg.MoveLogs(plat::FromUtf8(empty), target));
}

}  // namespace
