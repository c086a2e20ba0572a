// Services stopped and started on a scripted clock, and real processes
// started, found and ended by a program name of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Power.h"
#include "ProcessStart.h"
#include "ProductService.h"
#include "ScriptedServices.h"
#include "TestSupport.h"
#include "Text.h"
#include "Token.h"

namespace {

using namespace updt;
using plat::testing::ScopedServices;
using plat::testing::ScriptedService;

TEST(StopProductService, Table) {
    struct Case {
        const char* what;
        bool exists;
        ScriptedService service;
        DWORD rc;
        DWORD state;  // afterwards
    };
    ScriptedService running;
    running.state = SERVICE_RUNNING;
    running.waitHint = 1000;
    ScriptedService slow = running;
    slow.pendingMs = 5000;
    ScriptedService hung = running;
    hung.pendingMs = ScriptedService::kNever;
    ScriptedService refuses = running;
    refuses.controlError = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    ScriptedService stopping;
    stopping.state = SERVICE_STOP_PENDING;
    stopping.wanted = SERVICE_STOPPED;
    stopping.waitHint = 2000;
    stopping.pendingMs = ScriptedService::kNever;
    const Case cases[] = {
        {"missing", false, {}, ERROR_SERVICE_DOES_NOT_EXIST, 0},
        {"already stopped", true, {}, 0, SERVICE_STOPPED},
        {"running, stops at once", true, running, 0, SERVICE_STOPPED},
        {"running, stops in 5 s", true, slow, 0, SERVICE_STOPPED},
        {"never stops: reported, not taken as stopped", true, hung, ERROR_SERVICE_REQUEST_TIMEOUT,
         SERVICE_STOP_PENDING},
        {"stop pending for ever", true, stopping, ERROR_SERVICE_REQUEST_TIMEOUT, SERVICE_STOP_PENDING},
        {"control refused", true, refuses, ERROR_SERVICE_CANNOT_ACCEPT_CTRL, SERVICE_RUNNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedServices services;
        if (c.exists) services.backend.Add(L"CorvaneWeb", c.service);
        EXPECT_EQ(StopProductService(L"CorvaneWeb"), c.rc);
        if (c.exists) {
            SERVICE_STATUS status{};
            ASSERT_EQ(services.backend.Query(L"CorvaneWeb", &status), 0u);
            EXPECT_EQ(status.dwCurrentState, c.state);
            // Bounded: never much past the 30 s limit.
            EXPECT_LE(services.clock.now - 100000, 30000u + 2000u);
        }
    }
}

TEST(StartProductService, Table) {
    struct Case {
        const char* what;
        bool exists;
        ScriptedService service;
        DWORD rc;
        int starts;
    };
    ScriptedService quick;
    quick.pendingMs = 3000;
    ScriptedService running;
    running.state = SERVICE_RUNNING;
    ScriptedService progressing;  // long, but its check point keeps growing
    progressing.pendingMs = 120000;
    progressing.growEveryMs = 1000;
    progressing.waitHint = 3000;
    ScriptedService stalled;  // check point frozen
    stalled.pendingMs = ScriptedService::kNever;
    stalled.waitHint = 3000;
    ScriptedService failing;
    failing.startError = ERROR_SERVICE_DISABLED;
    const Case cases[] = {
        {"missing", false, {}, ERROR_SERVICE_DOES_NOT_EXIST, 0},
        {"starts", true, quick, 0, 1},
        {"already running: left alone", true, running, 2, 0},
        {"slow but progressing", true, progressing, 0, 1},
        {"check point stands still", true, stalled, 1, 1},
        {"start refused", true, failing, ERROR_SERVICE_DISABLED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedServices services;
        if (c.exists) services.backend.Add(L"QorAppSvc", c.service);
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(StartProductService(manager, L"QorAppSvc"), c.rc);
        if (c.exists) {
            EXPECT_EQ(services.backend.Find(L"QorAppSvc")->starts, c.starts);
        }
        if (c.rc == 1) {
            EXPECT_LE(services.clock.now - 100000, 20000u);
        }
    }
}

class ProcessByNameTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string folder = nox_test::MakeTempFolder("procs");
        name_ = "updt_sleeper_" + std::to_string(::getpid());
        program_ = folder + "/" + name_;
        std::filesystem::copy_file("/bin/sleep", program_);
    }
    std::string name_;
    std::string program_;
};

TEST_F(ProcessByNameTest, FindAndKill) {
    std::unique_ptr<plat::ProcessWatch> found;
    EXPECT_EQ(FindProcessByName(plat::FromUtf8(name_), &found), 2u);
    EXPECT_EQ(KillProcessByName(plat::FromUtf8(name_)), 0u);  // none running is fine

    std::unique_ptr<plat::ProcessWatch> a, b;
    ASSERT_EQ(RunHiddenProcess(plat::FromUtf8("\"" + program_ + "\" 60"), L"", &a), 0u);
    ASSERT_EQ(RunHiddenProcess(plat::FromUtf8("\"" + program_ + "\" 60"), L"", &b), 0u);
    std::string upper = name_;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_EQ(FindProcessByName(plat::FromUtf8(upper), &found), 0u);
    EXPECT_TRUE(found->Pid() == a->Pid() || found->Pid() == b->Pid());

    EXPECT_EQ(KillProcessByName(plat::FromUtf8(name_)), 0u);
    EXPECT_EQ(a->Wait(5000), 0u);
    EXPECT_EQ(b->Wait(5000), 0u);
    DWORD pid = a->Pid(), code = 0;
    (void)plat::WaitProcess(pid, &code);
    (void)plat::WaitProcess(b->Pid(), &code);
    EXPECT_EQ(FindProcessByName(plat::FromUtf8(name_), &found), 2u);
}

TEST_F(ProcessByNameTest, OverlongCommandLineIsRefusedNotCut) {
    std::unique_ptr<plat::ProcessWatch> p;
    const std::string head = "\"" + program_ + "\" 0 ";
    std::string line = head + std::string(kMaxCommandLine - head.size(), '0');
    ASSERT_EQ(line.size(), kMaxCommandLine);
    ASSERT_EQ(RunHiddenProcess(plat::FromUtf8(line), L"", &p), 0u);
    DWORD code = 99;
    EXPECT_EQ(plat::WaitProcess(p->Pid(), &code), 0u);
    EXPECT_EQ(RunHiddenProcess(plat::FromUtf8(line + "0"), L"", &p), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(RunHiddenProcess(L"C:\\no\\such\\Patch.exe /s", L"", &p), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Every process token holds the shutdown privilege, disabled until asked
// for: the call enables it on the process's own token.
TEST(EnableShutdownPrivilege, EnablesItOnTheProcessToken) {
    HANDLE token = nullptr;
    ASSERT_EQ(0u, plat::OpenProcessToken(&token));
    ASSERT_EQ(0u, plat::AdjustTokenPrivilege(token, SE_SHUTDOWN_NAME, false));
    ASSERT_FALSE(plat::IsTokenPrivilegeEnabled(token, SE_SHUTDOWN_NAME));
    EXPECT_EQ(0u, EnableShutdownPrivilege());
    EXPECT_TRUE(plat::IsTokenPrivilegeEnabled(token, SE_SHUTDOWN_NAME));
    CloseHandle(token);
}

}  // namespace
