// Finding and ending real processes by program name and folder, and services
// kept by the host's service manager, over real processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Files.h"
#include "Process.h"
#include "ProcessStart.h"
#include "ProcessWatch.h"
#include "Registry.h"
#include "ScriptedServices.h"
#include "ServiceControl.h"
#include "TestSupport.h"
#include "Text.h"
#include "Utility/ProcessUtil.h"
#include "Utility/ServiceUtil.h"

namespace {

using plat::FromUtf8;

// A copy of the host's sleep program under a name no other process has.
std::string CopyOfSleep(const std::string& folder, const std::string& name) {
    // Folders that already exist are accepted, so one root can hold several copies, each in a
    // subfolder of its own.
    std::filesystem::create_directories(folder);
    const std::string to = folder + "/" + name;
    std::filesystem::copy_file("/bin/sleep", to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
    return to;
}

// A failed start is recorded with EXPECT because ASSERT's bare return does not compile in a
// function that returns a value. The caller ends and collects the process.
DWORD Start(const std::string& program, const std::string& seconds = "60") {
    plat::ProcessStart start;
    start.program = FromUtf8(program);
    start.args = {FromUtf8(seconds)};
    DWORD pid = 0;
    EXPECT_EQ(0u, plat::StartProcess(start, &pid));
    return pid;
}

// A process that cannot be opened counts as ended, as does one whose exit code is no longer
// STILL_ACTIVE.
bool Alive(DWORD pid) {
    std::unique_ptr<plat::ProcessWatch> w;
    if (plat::ProcessWatch::Open(pid, &w) != 0) return false;
    DWORD code = 0;
    return w->GetExitCode(&code) && code == plat::STILL_ACTIVE;
}

// SIGKILL cannot be ignored, so the blocking waitpid after it returns. For a process collected
// earlier both calls fail, and their results are ignored.
void Reap(const std::vector<DWORD>& pids) {
    for (DWORD pid : pids) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    }
}

TEST(Processes, NamesAndFoldersMatchWholeComponents) {
    const std::string root = nox_test::MakeTempFolder("apps");
    const std::string name = "nxsi" + std::to_string(::getpid());
    std::vector<DWORD> pids;
    // The order of the folders fixes the indexes used below: pids[0] runs in App1, pids[1] in
    // App12 and pids[2] in App2.
    for (const char* folder : {"App1", "App12", "App2"}) pids.push_back(Start(CopyOfSleep(root + "/" + folder, name)));
    const std::wstring wname = FromUtf8(name), wroot = FromUtf8(root);
    EXPECT_EQ(3, IsProcessRunning(wname.c_str(), nullptr));
    EXPECT_EQ(3, IsProcessRunning(plat::ToUpper(wname).c_str(), nullptr));
    EXPECT_EQ(3, IsProcessRunning((wname + L".exe").c_str(), nullptr));  // the host's program has no ".exe"
    // App12 begins with the same letters as App1, so a plain prefix comparison would give 2 here.
    // The backslash in the folder also has to match the host's slash.
    EXPECT_EQ(1, IsProcessRunning(wname.c_str(), (wroot + L"\\App1").c_str()));
    // Case and a closing backslash make no difference to the folder.
    EXPECT_EQ(1, IsProcessRunning(wname.c_str(), (wroot + L"\\app1\\").c_str()));
    // The program's full path is accepted where a folder is expected.
    EXPECT_EQ(1, IsProcessRunning(wname.c_str(), (wroot + L"\\App1\\" + wname).c_str()));
    // "App" is the beginning of all three folder names but a whole component of none.
    EXPECT_EQ(0, IsProcessRunning(wname.c_str(), (wroot + L"\\App").c_str()));
    // An empty name matches nothing rather than everything. Without a name KillProcesses returns
    // 0, while a name that matches no process returns 1, as seen below.
    EXPECT_EQ(0, IsProcessRunning(L"", nullptr));
    EXPECT_EQ(0, KillProcesses(nullptr, nullptr));

    // The ended child stays in the process table until waitpid collects it, so that call comes
    // before the checks that it is gone.
    EXPECT_EQ(1, KillProcesses(wname.c_str(), (wroot + L"\\App1").c_str()));
    ::waitpid(static_cast<pid_t>(pids[0]), nullptr, 0);
    EXPECT_FALSE(Alive(pids[0]));
    EXPECT_TRUE(Alive(pids[1]));
    EXPECT_TRUE(Alive(pids[2]));
    EXPECT_EQ(2, IsProcessRunning(wname.c_str(), nullptr));
    // Nothing matches: success, and nothing ended.
    EXPECT_EQ(1, KillProcesses(wname.c_str(), (wroot + L"\\Other").c_str()));
    EXPECT_EQ(2, IsProcessRunning(wname.c_str(), nullptr));
    EXPECT_EQ(1, KillProcesses(wname.c_str(), nullptr));
    for (size_t i = 1; i < pids.size(); ++i) ::waitpid(static_cast<pid_t>(pids[i]), nullptr, 0);
    EXPECT_EQ(0, IsProcessRunning(wname.c_str(), nullptr));
    // The installer never ends itself.
    const std::wstring self = plat::GetProcessName();
    // The name given is that of this test process: were it not left out, the test would end here
    // instead of getting 1.
    EXPECT_EQ(1, KillProcesses(self.c_str(), nullptr));
    Reap(pids);
}

TEST(Processes, EveryProcessIsSeenPastTheFirstHundreds) {
    const std::string root = nox_test::MakeTempFolder("many");
    const std::string name = "nxmany" + std::to_string(::getpid());
    const std::string program = CopyOfSleep(root, name);
    std::vector<DWORD> pids;
    // 300 processes of one name have to be counted exactly and then ended by a single call, so a
    // list cut off at a fixed size shows up as a lower count.
    for (int i = 0; i < 300; ++i) pids.push_back(Start(program));
    EXPECT_EQ(300, IsProcessRunning(FromUtf8(name).c_str(), nullptr));
    EXPECT_EQ(1, KillProcesses(FromUtf8(name).c_str(), FromUtf8(root).c_str()));
    for (DWORD pid : pids) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    EXPECT_EQ(0, IsProcessRunning(FromUtf8(name).c_str(), nullptr));
    Reap({});
}

TEST(Processes, AnImageThatCannotBeReadMatchesByName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to look as an unprivileged user at root's processes";
    const std::string root = nox_test::MakeTempFolder("priv");
    const std::string name = "nxpriv" + std::to_string(::getpid());
    const DWORD pid = Start(CopyOfSleep(root + "/Mine", name));
    // As nobody: root's process shows no image path, so a folder it is not in
    // still matches by name, and it cannot be ended.
    const pid_t child = nox_test::RunInChild([&] {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. 100 differs from the 10 expected below, so a failed change cannot pass.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
        const int seen = IsProcessRunning(FromUtf8(name).c_str(), L"/elsewhere");
        const int killed = KillProcesses(FromUtf8(name).c_str(), nullptr);
        return seen * 10 + killed;
    });
    // 10 is one process seen (1 * 10) plus a kill result of 0.
    EXPECT_EQ(10, nox_test::WaitChild(child));
    EXPECT_TRUE(Alive(pid));
    Reap({pid});
}

// ---- The host's service manager --------------------------------------------------------------------

TEST(HostServices, AServiceRunsWhileItsProgramRuns) {
    const std::string root = nox_test::MakeTempFolder("svc");
    // The space in the folder name is why ImagePath below needs quotes around the program.
    const std::string program = CopyOfSleep(root + "/Svc Dir", "nxsvc" + std::to_string(::getpid()));
    const std::wstring name = L"NoxTestSvc" + std::to_wstring(::getpid());
    {
        plat::RegKey key;
        // This key is what registers the service: no other call creates it before ServiceExists is
        // asked.
        ASSERT_EQ(0, key.Create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\" + name));
        // The path is given an ".exe" that the file does not have, and the start must still find
        // the program. 120 is the number of seconds sleep runs, longer than the waits in this
        // test.
        ASSERT_EQ(
            0, plat::RegSetString(key.get(), L"ImagePath", L"\"" + FromUtf8(program) + L".exe\" 120", REG_EXPAND_SZ));
    }
    EXPECT_TRUE(CServiceUtil::ServiceExists(name));
    EXPECT_TRUE(CServiceUtil::IsServiceStopped(name));
    ASSERT_EQ(0u, CServiceUtil::StartServiceAndWait(name, 5000));
    EXPECT_TRUE(CServiceUtil::IsServiceRunning(name));
    EXPECT_EQ(1, IsProcessRunning(plat::FileNamePart(FromUtf8(program)).c_str(), nullptr));
    {
        // A second start is refused while it runs.
        SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE s = OpenServiceW(m, name.c_str(), SERVICE_ALL_ACCESS);
        ASSERT_NE(nullptr, s);
        EXPECT_FALSE(StartServiceW(s, 0, nullptr));
        // The error code is read directly after the refused start, before another call can replace
        // it.
        EXPECT_EQ(ERROR_SERVICE_ALREADY_RUNNING, GetLastError());
        CloseServiceHandle(s);
        CloseServiceHandle(m);
    }
    EXPECT_EQ(0u, CServiceUtil::StopServiceAndWait(name, 5000));
    EXPECT_TRUE(CServiceUtil::IsServiceStopped(name));
    // The stop has waited for the service, so the process count is checked at once, without
    // polling.
    EXPECT_EQ(0, IsProcessRunning(plat::FileNamePart(FromUtf8(program)).c_str(), nullptr));

    // A service whose program is killed is seen stopped.
    ASSERT_EQ(0u, CServiceUtil::StartServiceAndWait(name, 5000));
    EXPECT_EQ(1, KillProcesses(plat::FileNamePart(FromUtf8(program)).c_str(), nullptr));
    // The kill goes past the service manager, so its view of the service may lag: up to 100 polls
    // of 20 ms give it about 2 s.
    for (int i = 0; i < 100 && !CServiceUtil::IsServiceStopped(name); ++i) ::usleep(20000);
    EXPECT_TRUE(CServiceUtil::IsServiceStopped(name));
    EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, CServiceUtil::StartServiceAndWait(L"NoxNoSuchService", 0));
    // Collects the children that have ended without blocking on those that still run: WNOHANG
    // gives 0 for the latter and -1 when no child is left, and both end the loop.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace
