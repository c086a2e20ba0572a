// The Service operations on a scripted service manager and clock, and the
// Process operations on real processes of a unique name.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "InstallerTest.h"
#include "Operations/ServiceOperations.h"
#include "ProcessStart.h"
#include "ProcessWatch.h"
#include "ScriptedServices.h"
#include "TestSupport.h"
#include "Text.h"
#include "Utility/PathMacros.h"
#include "Utility/ResultCodes.h"
#include "Utility/SetupLog.h"
#include "XmlFragment.h"

namespace {

using plat::FromUtf8;

using installer_test::Count;

// Reads one operation: the read's code; the operation in out.
DWORD Make(const std::string& xml, OperationPtr* out) {
    XmlFragment f(xml);
    if (DWORD rc = COperationFactory::CreateOperation(f.root(), nullptr, false, out)) return rc;
    return *out ? (*out)->Read(f.root()) : 1;
}

using installer_test::Alive;
using installer_test::CopyOfSleep;
using installer_test::LogText;
using installer_test::Reap;
using installer_test::Start;

using ServiceOps = installer_test::Fixture;

TEST_F(ServiceOps, StartStopAndRestart) {
    plat::testing::ScopedServices services;
    services.backend.Add(L"NoxSvc", {.waitHint = 2000, .pendingMs = 5000, .growEveryMs = 500});
    services.backend.Add(
        L"NoxBroken",
        {.state = SERVICE_RUNNING, .startError = ERROR_ACCESS_DENIED, .controlError = ERROR_ACCESS_DENIED});
    struct Case {
        std::string children, attributes;
        DWORD read;
        int run;
    } cases[] = {
        // Waits by the service's own hint even with block mode off.
        {"<Action> Start </Action><Name> NoxSvc </Name>", " blockmode='FALSE'", 0, 0},
        {"<Action>Start</Action><Name>NoxSvc</Name>", "", 0, 0},  // already running
        {"<Action>Restart</Action><Name>NoxSvc</Name><Parameter>x</Parameter>", "", 0, 0},
        {"<Action>Stop</Action><Name>NoxSvc</Name>", " timeout='60000'", 0, 0},
        {"<Action>start</Action><Name>NoxSvc</Name>", "", 0, static_cast<int>(SI_E_OPERATION_FAMILY)},
        {"<Action></Action><Name>NoxSvc</Name>", "", 0, static_cast<int>(SI_E_SERVICE_FORMAT)},
        {"<Action>Start</Action><Name>NoxNone</Name>", "", 0, static_cast<int>(SI_E_SERVICE_MISSING)},
        {"<Action>Stop</Action><Name>NoxBroken</Name>", " timeout='3000'", 0, static_cast<int>(SI_E_SERVICE_STOP)},
        {"<Action>Start</Action>", "", 1, 0},
    };
    for (const Case& c : cases) {
        OperationPtr op;
        ASSERT_EQ(
            c.read,
            Make("<Operation family='Service' sequence='1'" + c.attributes + ">" + c.children + "</Operation>", &op))
            << c.children;
        if (c.read) continue;
        EXPECT_EQ(c.run, op->Run()) << c.children;
        EXPECT_EQ(c.run, op->result) << c.children;
    }
    const plat::testing::ScriptedService* s = services.backend.Find(L"NoxSvc");
    EXPECT_EQ(2, s->starts);
    EXPECT_EQ(2, s->stops);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), s->state);
    EXPECT_FALSE(services.clock.sleeps.empty());
    OperationPtr op;
    ASSERT_EQ(0u, Make("<Operation family='Service' sequence='1'><Action>start</Action><Name>NoxSvc</Name></Operation>",
                       &op));
    op->Run();
    EXPECT_EQ(L"start service NoxSvc fail: return value = -520027646", op->GetFailureText());
    EXPECT_NE(std::wstring::npos, LogText().find(L"Fail to stop service NoxBroken, errorcode="));
}

// A service that never gets where it is asked to go, its check point frozen:
// every wait ends within the time-out that governs it (the given one, or the
// service's wait hint for the default, a negative one and block mode off)
// plus 5 s, and fails with the request's time-out.
TEST_F(ServiceOps, AServiceThatMakesNoProgressIsLeftWithinItsTimeOut) {
    struct Case {
        const char* action;
        std::string attributes;
        DWORD waitHint;
        DWORD governing;  // the time-out the wait keeps to
        int run;
    } cases[] = {
        {"Stop", "", 2000, 2000, static_cast<int>(SI_E_SERVICE_STOP)},
        {"Stop", "", 0, 0, static_cast<int>(SI_E_SERVICE_STOP)},
        {"Stop", " timeout='-1'", 30000, 30000, static_cast<int>(SI_E_SERVICE_STOP)},
        {"Stop", " timeout='-5'", 2000, 2000, static_cast<int>(SI_E_SERVICE_STOP)},
        {"Stop", " timeout='0'", 2000, 2000, static_cast<int>(SI_E_SERVICE_STOP)},
        {"Stop", " timeout='40000'", 2000, 40000, static_cast<int>(SI_E_SERVICE_STOP)},
        {"Stop", " blockmode='NO' timeout='40000'", 2000, 2000, static_cast<int>(SI_E_SERVICE_STOP)},
        {"Restart", "", 2000, 2000, static_cast<int>(SI_E_SERVICE_STOP)},
        {"Start", "", 2000, 2000, static_cast<int>(SI_E_SERVICE_START)},
        {"Start", " timeout='12000'", 2000, 12000, static_cast<int>(SI_E_SERVICE_START)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + c.attributes + " hint " + std::to_string(c.waitHint));
        plat::testing::ScopedServices services;
        plat::testing::ScriptedService stuck;
        stuck.state = std::string(c.action) == "Start" ? SERVICE_STOPPED : SERVICE_RUNNING;
        stuck.pendingMs = plat::testing::ScriptedService::kNever;
        stuck.waitHint = c.waitHint;
        services.backend.Add(L"NoxStuck", stuck);
        OperationPtr op;
        ASSERT_EQ(0u, Make(std::string("<Operation family='Service' sequence='1'") + c.attributes + "><Action>" +
                               c.action + "</Action><Name>NoxStuck</Name></Operation>",
                           &op));
        const DWORD begin = services.clock.now;
        EXPECT_EQ(c.run, op->Run());
        const DWORD waited = services.clock.now - begin;
        EXPECT_GE(waited, c.governing);
        EXPECT_LE(waited, c.governing + 5000);
        EXPECT_NE(std::wstring::npos, LogText().find(L"service NoxStuck, errorcode=1053"));
    }
}

TEST_F(ServiceOps, DetectAndKillByNameAndFolder) {
    const std::string name = "nxproc" + std::to_string(::getpid());
    const DWORD mine = Start(CopyOfSleep(folder_ + "/Mine", name));
    const DWORD other = Start(CopyOfSleep(folder_ + "/Other", name));
    auto run = [&](const std::string& action, const std::string& path) {
        OperationPtr op;
        EXPECT_EQ(0u, Make("<Operation family='Process' sequence='1'><Action>" + action + "</Action><BinaryName>" +
                               name + ".exe</BinaryName>" +
                               (path.empty() ? "" : "<BinaryPath>" + path + "</BinaryPath>") + "</Operation>",
                           &op));
        return op->Run();
    };
    EXPECT_EQ(0, run("Detect", ""));
    EXPECT_EQ(0, run("Kill", folder_ + "/Mine"));
    ::waitpid(static_cast<pid_t>(mine), nullptr, 0);
    EXPECT_FALSE(Alive(mine));
    EXPECT_TRUE(Alive(other));
    EXPECT_EQ(static_cast<int>(SI_E_PROCESS_DETECT), run("Detect", folder_ + "/Mine"));
    EXPECT_EQ(0, run("Detect", folder_ + "/Other"));
    EXPECT_EQ(0, run("Kill", ""));
    ::waitpid(static_cast<pid_t>(other), nullptr, 0);
    EXPECT_EQ(static_cast<int>(SI_E_PROCESS_DETECT), run("Detect", ""));
    // Nothing to end: done at the first attempt.
    EXPECT_EQ(0, run("Kill", ""));
    EXPECT_EQ(0u, Count(LogText(), L"Sleep 1s and trying again...."));
    EXPECT_EQ(static_cast<int>(SI_E_OPERATION_FORMAT), run("kill", ""));
    OperationPtr op;
    EXPECT_EQ(SI_E_OPERATION_FORMAT,
              Make("<Operation family='Process' sequence='1'><Action>Kill</Action></Operation>", &op));
    EXPECT_EQ(SI_E_OPERATION_FORMAT,
              Make("<Operation family='Process' sequence='1'><BinaryName>x</BinaryName></Operation>", &op));
}

// A process the user cannot end: 101 attempts with 100 pauses of a second
// (on the test clock), then the failure code.
TEST_F(ServiceOps, AProcessThatCannotBeEndedIsTriedAHundredAndOneTimes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process an unprivileged user cannot end";
    const std::string name = "nxkeep" + std::to_string(::getpid());
    const DWORD pid = Start(CopyOfSleep(folder_ + "/Keep", name));
    const pid_t child = nox_test::RunInChild([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
        plat::testing::ScopedServices services;
        OperationPtr op;
        if (Make("<Operation family='Process' sequence='1'><Action>Kill</Action><BinaryName>" + name +
                     "</BinaryName></Operation>",
                 &op) != 0)
            return 101;
        if (op->Run() != static_cast<int>(SI_E_PROCESS_KILL)) return 102;
        // A pause after each of the first 100 attempts.
        if (services.clock.sleeps != std::vector<DWORD>(100, 1000)) return 103;
        return 0;
    });
    EXPECT_EQ(0, nox_test::WaitChild(child));
    EXPECT_TRUE(Alive(pid));
    Reap({pid});
}

}  // namespace
