#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CryptShim.h"
#include "FirewallTable.h"
#include "HttpPeers.h"
#include "LoopbackHttp.h"
#include "PostgresServer.h"
#include "ProgramRuns.h"
#include "Registry.h"
#include "ServiceControl.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

constexpr const char* kDbPassword = "Pg-Launch#77";

std::string Encrypt(const std::string& text) {
    const std::wstring wide = plat::FromUtf8(text);
    DWORD size = 0;
    EXPECT_FALSE(QxEncryptString(wide.c_str(), nullptr, &size));
    std::vector<wchar_t> out(size);
    EXPECT_TRUE(QxEncryptString(wide.c_str(), out.data(), &size));
    return plat::ToUtf8(out.data());
}

void CopyFile(const std::string& from, const std::string& to) {
    nox_test::WriteHostFile(to, nox_test::ReadHostFile(from));
    ASSERT_EQ(0, ::chmod(to.c_str(), 0700));
}

// An installation: <home>/Setup/SetupLauncher, <home>/BIN/libDbSetup.so, the
// web server's jars in <home>/TOMCAT/lib and its Java runtime
// <home>/TOMCAT/JRE/jre7 (here the build's JDK).
std::string MakeHome() {
    const std::string home = nox_test::MakeTempFolder("home");
    for (const char* dir : {"/Setup", "/BIN", "/TOMCAT", "/TOMCAT/lib", "/TOMCAT/JRE", "/Logs"})
        EXPECT_EQ(0, ::mkdir((home + dir).c_str(), 0700));
    EXPECT_EQ(0, ::symlink(NOX_JAVA_HOME, (home + "/TOMCAT/JRE/jre7").c_str()));
    CopyFile(NOX_SETUPLAUNCHER, home + "/Setup/SetupLauncher");
    CopyFile(NOX_DBSETUP_LIBRARY, home + "/BIN/libDbSetup.so");
    for (const char* jar : {"postgresql.jar", "sqlite-jdbc.jar", "vantor-setup-sql.jar"})
        CopyFile(std::string(NOX_SETUP_SERVER_LIB) + "/" + jar, home + "/TOMCAT/lib/" + jar);
    return home;
}

// The installer's setup file: [Install] with the step and the log folder, then the given lines.
std::string WriteIcf(const std::string& home, int step, const std::string& rest) {
    const std::string icf = home + "/Setup.icf";
    nox_test::WriteHostFile(
        icf, "[Install]\nBackendFunc=" + std::to_string(step) + "\nLOGFolder=" + home + "/Logs\n" + rest);
    return icf;
}

nox_test::ProgramRun Launch(const std::string& home, std::vector<std::string> args) {
    args.insert(args.begin(), home + "/Setup/SetupLauncher");
    return nox_test::RunProgram(std::move(args));
}

std::string LogOf(const std::string& home) { return nox_test::ReadHostFile(home + "/Logs/SetupLauncher.log"); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A service of the machine's service manager whose process sleeps.
void RegisterService(const wchar_t* name, DWORD startType) {
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS,
              key.Create(HKEY_LOCAL_MACHINE, std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + name));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(key.get(), L"ImagePath", L"/bin/sleep 600"));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(key.get(), L"Start", startType));
}

DWORD ServiceState(const wchar_t* name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceW(manager, name, SERVICE_ALL_ACCESS) : nullptr;
    SERVICE_STATUS st;
    DWORD state = 0;
    if (service && QueryServiceStatus(service, &st)) state = st.dwCurrentState;
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return state;
}

void StopService(const wchar_t* name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceW(manager, name, SERVICE_ALL_ACCESS) : nullptr;
    SERVICE_STATUS st;
    if (service) ControlService(service, SERVICE_CONTROL_STOP, &st);
    for (int i = 0; service && i < 100 && QueryServiceStatus(service, &st) && st.dwCurrentState != SERVICE_STOPPED; ++i)
        ::usleep(50000);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
}

void StartService(const wchar_t* name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceW(manager, name, SERVICE_ALL_ACCESS) : nullptr;
    ASSERT_TRUE(service && StartServiceW(service, 0, nullptr));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

const std::regex kLogLine(R"(\d{4}-\d{1,2}-\d{1,2} \d{1,2}:\d{1,2}:\d{1,2}\t.*)");

void ExpectLogLines(const std::string& log) {
    size_t start = 0, lines = 0;
    for (size_t nl; (nl = log.find("\r\n", start)) != std::string::npos; start = nl + 2, ++lines)
        EXPECT_TRUE(std::regex_match(log.substr(start, nl - start), kLogLine)) << log.substr(start, nl - start);
    EXPECT_EQ(log.size(), start);
    EXPECT_GT(lines, 0u);
}

}  // namespace

TEST(SetupLauncher, CommandLineCases) {
    const std::string home = MakeHome();
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{}, ""},
        {{"/i:" + home + "/missing.icf"}, "Icf file can not be found: " + home + "/missing.icf\n"},
        {{"/x"}, "Parameter incorrect: /x\n"},
        {{"/i:"}, "Parameter incorrect: /i:\n"},
        {{"/l:"}, "Parameter incorrect: /l:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "none" : c.args[0]);
        const auto r = Launch(home, c.args);
        EXPECT_EQ(255, r.exitCode);
        EXPECT_EQ(c.out, r.out);
    }
}

TEST(SetupLauncher, UndefinedStepsAndTheUpgradeWithoutSettings) {
    const std::string home = MakeHome();
    for (int step : {0, 7}) {
        SCOPED_TRACE(step);
        const auto r = Launch(home, {"/i:" + WriteIcf(home, step, "")});
        EXPECT_EQ(255, r.exitCode);
        EXPECT_TRUE(Contains(r.out, "Function to call undefined.\nReturn value = -1\n")) << r.out;
    }
    // The upgrade finds no saved database settings: the Java side's 3 passes through.
    const auto r = Launch(home, {"/i:" + WriteIcf(home, 5, "")});
    EXPECT_EQ(3, r.exitCode);
    EXPECT_TRUE(Contains(r.out, "Calling createDBOnlyUpgrade() with no paramter...")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Return value = 3"));
    ExpectLogLines(LogOf(home));
}

// Uninstall mode writes its own setup file beside the log, and removes that
// file (and nothing else) after the step.
TEST(SetupLauncher, UninstallWritesItsSetupFileAndRemovesOnlyThat) {
    const std::string home = MakeHome();
    const std::string logs = nox_test::MakeTempFolder("logs");
    const auto r = Launch(home, {"/u", "/l:" + logs + "/u.log"});
    EXPECT_EQ(3, r.exitCode) << r.out;
    const std::string log = nox_test::ReadHostFile(logs + "/u.log");
    EXPECT_TRUE(Contains(log, "Temperary setup.icf: " + logs + "\\Setup.icf")) << log;
    EXPECT_TRUE(Contains(log, "Calling createDBOnlyUpgrade() with no paramter..."));
    ExpectLogLines(log);
    const auto left = nox_test::HostTreeOf(logs);
    ASSERT_EQ(1u, left.size());  // the log alone
    EXPECT_EQ(1u, left.count("/u.log"));
}

// A Setup.icf already in the log folder is another's: it is never read,
// replaced or removed; the run writes its own in a private folder of the
// temporary folder, which it removes again.
TEST(SetupLauncher, UninstallLeavesASetupFileItDidNotWrite) {
    const std::string home = MakeHome();
    const std::string logs = nox_test::MakeTempFolder("logs");
    const std::string temp = nox_test::MakeTempFolder("temp");
    const std::string planted = "[Install]\nBackendFunc=7\n";
    nox_test::WriteHostFile(logs + "/Setup.icf", planted);
    ASSERT_EQ(0, ::chmod((logs + "/Setup.icf").c_str(), 0666));
    const char* oldTemp = std::getenv("TMPDIR");
    const std::string keepTemp = oldTemp ? oldTemp : "";
    ::setenv("TMPDIR", temp.c_str(), 1);
    const auto r = Launch(home, {"/u", "/l:" + logs + "/u.log"});
    if (oldTemp)
        ::setenv("TMPDIR", keepTemp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(3, r.exitCode) << r.out;
    EXPECT_EQ(planted, nox_test::ReadHostFile(logs + "/Setup.icf"));
    struct stat st {};
    ASSERT_EQ(0, ::stat((logs + "/Setup.icf").c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 0777);
    const std::string log = nox_test::ReadHostFile(logs + "/u.log");
    EXPECT_TRUE(Contains(log, "Temperary setup.icf: " + temp + "\\SetupLauncher-")) << log;
    EXPECT_TRUE(Contains(log, "Calling createDBOnlyUpgrade() with no paramter..."));
    EXPECT_TRUE(nox_test::HostTreeOf(temp).empty()) << "the private folder is left";
}

TEST(SetupLauncher, TheBrowserServiceIsStartedAndADisabledOneEnabled) {
    for (DWORD startType : {DWORD{3}, DWORD{4}}) {
        SCOPED_TRACE(startType);
        RegisterService(L"SQLBrowser", startType);
        StopService(L"SQLBrowser");
        ASSERT_EQ(SERVICE_STOPPED, ServiceState(L"SQLBrowser"));
        const std::string home = MakeHome();
        const auto r = Launch(home, {"/i:" + WriteIcf(home, 5, "[DBINFO]\nDBType=1\n")});
        EXPECT_EQ(3, r.exitCode);
        EXPECT_EQ(SERVICE_RUNNING, ServiceState(L"SQLBrowser"));
        EXPECT_EQ(startType == 4, Contains(r.out, "Service enabled successfully.")) << r.out;
        StopService(L"SQLBrowser");
    }
}

TEST(SetupLauncher, TheCentralManagerCheckRestartsTheServiceOnlyOnSuccess) {
    RegisterService(L"ZQQorAppSvc", 2);
    StopService(L"ZQQorAppSvc");
    StartService(L"ZQQorAppSvc");
    for (int status : {200, 401}) {
        SCOPED_TRACE(status);
        nox_test::LoopbackHttpServer server;
        ASSERT_TRUE(server.Start());
        server.Serve("/", status, "central manager");
        const std::string home = MakeHome();
        const std::string secret = "Cm-Secret!9";
        const auto r = Launch(
            home, {"/i:" + WriteIcf(home, 1,
                                    "[REPORTINGX64]\nServer=127.0.0.1\nUserName=admin\nPassword=" + Encrypt(secret) +
                                        "\nPort=" + std::to_string(server.Port()) + "\nConnectType=1\n")});
        EXPECT_EQ(status == 200 ? 0 : 2, r.exitCode) << r.out;
        EXPECT_EQ(1u, server.Requests().size());
        const std::string log = LogOf(home);
        EXPECT_TRUE(Contains(log, "Parameter Host=127.0.0.1, User=admin, Password=******, Port=" +
                                      std::to_string(server.Port()) + ", Protocol=1"))
            << log;
        EXPECT_FALSE(Contains(log, secret));
        EXPECT_FALSE(Contains(r.out, secret));
        EXPECT_EQ(status == 200, Contains(log, "Successful to start service ZQQorAppSvc")) << log;
        EXPECT_EQ(status == 200, Contains(log, "Stopping Service ZQQorAppSvc"));
        // Without FirewallSetup beside the program both exception steps are skipped.
        EXPECT_TRUE(Contains(log, "Error: Cannot find module "));
        ExpectLogLines(log);
        EXPECT_EQ(SERVICE_RUNNING, ServiceState(L"ZQQorAppSvc"));
    }
    StopService(L"ZQQorAppSvc");
}

// A central manager of its own, apart from the code it checks: a Python
// server that answers 200 only to Basic authentication with its account,
// 401 (asking for it) to anything else, and notes each Authorization header.
constexpr const char* kAuthPeer = R"(import base64, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
port, account, notes = int(sys.argv[1]), sys.argv[2], sys.argv[3]
class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        given = self.headers.get('Authorization', '')
        with open(notes, 'a') as f:
            f.write(given + '\n')
        if given == 'Basic ' + base64.b64encode(account.encode()).decode():
            self.send_response(200)
        else:
            self.send_response(401)
            self.send_header('WWW-Authenticate', 'Basic realm="central manager"')
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
HTTPServer(('127.0.0.1', port), Handler).serve_forever()
)";

// The central-manager check as the installer runs it: FirewallSetup beside
// the program adds the program's exception before the check and removes it
// after (in a network namespace of the test's own), and the manager is one
// that asks for the account: the right password passes and restarts the
// service, a wrong one is refused (2) and restarts nothing.
TEST(SetupLauncher, TheCentralManagerCheckAgainstAManagerThatAsksTheAccount) {
    std::string failure;
    std::thread inNamespace([&] {
        const std::string why = nox_test::FirewallTableUnusable();
        if (!why.empty()) {
            failure = "skip: " + why;
            return;
        }
        if (nox_test::RunProgram({"/usr/sbin/ip", "link", "set", "lo", "up"}).exitCode != 0) {
            failure = "skip: the namespace's loopback does not come up (ip)";
            return;
        }
        nox_test::ClearFirewallRecords();
        RegisterService(L"ZQQorAppSvc", 2);
        StopService(L"ZQQorAppSvc");
        StartService(L"ZQQorAppSvc");
        const std::string peerFolder = nox_test::MakeTempFolder("manager");
        nox_test::WriteHostFile(peerFolder + "/manager.py", kAuthPeer);
        const std::string secret = "Cm-Secret!9";
        const uint16_t port = nox_test::FreeLoopbackPort();
        pid_t peer = nox_test::Spawn(
            {"python3", peerFolder + "/manager.py", std::to_string(port), "admin:" + secret, peerFolder + "/notes"},
            peerFolder + "/output");
        if (peer <= 0 || !nox_test::WaitListening(port, peer)) {
            nox_test::StopChild(&peer);
            failure = "skip: python3 does not serve (" + nox_test::ReadHostFile(peerFolder + "/output") + ")";
            return;
        }
        const std::string logs = nox_test::MakeTempFolder("fwlog");
        ::setenv("TMP", logs.c_str(), 1);
        for (const std::string& password : {secret, std::string("wrong")}) {
            SCOPED_TRACE(password == secret ? "the right password" : "a wrong password");
            const std::string home = MakeHome();
            ASSERT_EQ(0, ::symlink(NOX_FIREWALLSETUP, (home + "/Setup/FirewallSetup").c_str()));
            const std::string self = home + "/Setup/SetupLauncher";
            const auto r = Launch(
                home,
                {"/i:" + WriteIcf(home, 1,
                                  "[REPORTINGX64]\nServer=127.0.0.1\nUserName=admin\nPassword=" + Encrypt(password) +
                                      "\nPort=" + std::to_string(port) + "\nConnectType=1\n")});
            const bool right = password == secret;
            EXPECT_EQ(right ? 0 : 2, r.exitCode) << r.out;
            const std::string log = LogOf(home);
            for (const std::string& line :
                 {"Adding into firewall exception file list: " + self + ". ",
                  "Launch Command : \"" + home + "/Setup\\FirewallSetup\" /a /f \"" + self + "\"",
                  "Removing from  firewall exception file list: " + self + ". ",
                  "Launch Command : \"" + home + "/Setup\\FirewallSetup\" /r /f \"" + self + "\""})
                EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
            // Both FirewallSetup runs succeeded: the exception was there for the check, and is gone.
            size_t codes = 0;
            for (size_t at = 0; (at = log.find("FirewallSetup.exe exit code = 0", at)) != std::string::npos; ++at)
                ++codes;
            EXPECT_EQ(2u, codes) << log;
            std::string toolLog;
            for (const auto& [name, bytes] : nox_test::HostTreeOf(logs))
                if (bytes.size() > 2)
                    toolLog += plat::ToUtf8(plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2));
            EXPECT_TRUE(Contains(toolLog, "SetupShell: Add the application file (" + self)) << toolLog;
            EXPECT_TRUE(Contains(toolLog, "RemoveFW: remove the application file (" + self + ") successfully"));
            bool exists = false;
            EXPECT_TRUE(nox_test::TableComments(&exists).empty());
            EXPECT_EQ(right, Contains(log, "Successful to start service ZQQorAppSvc")) << log;
            EXPECT_EQ(right, Contains(log, "Stopping Service ZQQorAppSvc"));
            EXPECT_FALSE(Contains(log, password));
            EXPECT_FALSE(Contains(r.out, password));
            ExpectLogLines(log);
        }
        // The account reached the manager as Basic authentication, once per run.
        const std::string notes = nox_test::ReadHostFile(peerFolder + "/notes");
        EXPECT_TRUE(Contains(notes, "Basic YWRtaW46Q20tU2VjcmV0ITk=\n")) << notes;
        EXPECT_TRUE(Contains(notes, "Basic YWRtaW46d3Jvbmc=\n")) << notes;
        nox_test::StopChild(&peer);
        StopService(L"ZQQorAppSvc");
    });
    inNamespace.join();
    if (failure.rfind("skip: ", 0) == 0) GTEST_SKIP() << failure.substr(6);
}

TEST(SetupLauncher, DatabaseStepsAgainstPostgres) {
    nox_test::PostgresServer server;
    const std::string why = server.Start(kDbPassword);
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string home = MakeHome();
    const std::string account = "[DBINFO]\nDBName=127.0.0.1," + std::to_string(server.Port()) +
                                "\nAuthType=1\nUserName=" + Encrypt("postgres") + "\nPassword=" + Encrypt(kDbPassword) +
                                "\n";
    // Step 2: the database made anew, the server "host,port" reaching the export as "host:port".
    auto r = Launch(home, {"/i:" + WriteIcf(home, 2, account)});
    EXPECT_EQ(0, r.exitCode) << r.out;
    EXPECT_EQ("2", server.Query("vantor", "SELECT version FROM schema_version"));
    std::string log = LogOf(home);
    EXPECT_TRUE(Contains(log, "Calling createDBWithOverWrite()..."));
    EXPECT_TRUE(
        Contains(log, "Parameter url=127.0.0.1:" + std::to_string(server.Port()) + ", User=postgres, Password=*******"))
        << log;
    // Step 6 keeps what is there; step 4 is step 2's export.
    EXPECT_EQ("", server.Query("vantor", "INSERT INTO managed_nodes (name) VALUES ('kept')"));
    r = Launch(home, {"/i:" + WriteIcf(home, 6, account)});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("kept", server.Query("vantor", "SELECT name FROM managed_nodes"));
    r = Launch(home, {"/i:" + WriteIcf(home, 4, account)});
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("0", server.Query("vantor", "SELECT count(*) FROM managed_nodes"));
    // Step 5 upgrades with the settings saved by the steps before.
    r = Launch(home, {"/i:" + WriteIcf(home, 5, "")});
    EXPECT_EQ(0, r.exitCode) << r.out;
    // AuthType 0: the account of the file is not passed.
    std::string noAuth = account;
    noAuth.replace(noAuth.find("AuthType=1"), 10, "AuthType=0");
    r = Launch(home, {"/i:" + WriteIcf(home, 3, noAuth)});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_TRUE(Contains(r.out, "User=, Password=*******")) << r.out;
    log = LogOf(home);
    EXPECT_FALSE(Contains(log, kDbPassword));
    EXPECT_FALSE(Contains(r.out, kDbPassword));
    ExpectLogLines(log);
}

// Launchers that log to one file at once: every line lands whole and once.
TEST(SetupLauncher, LaunchersLoggingAtOnceKeepEveryLineWhole) {
    const std::string home = MakeHome();
    const std::string log = nox_test::MakeTempFolder("logs") + "/shared.log";
    const int perRunner = 40;
    std::vector<std::thread> runners;
    for (int t = 0; t < 3; ++t) {
        runners.emplace_back([&, t] {
            for (int i = 0; i < perRunner; ++i) {
                // A refused switch, logged to the /l: file: one line per run.
                const std::string bad = "/x" + std::to_string(t) + "-" + std::to_string(i) + std::string(300, 'p');
                (void)Launch(home, {"/l:" + log, bad});
            }
        });
    }
    for (std::thread& r : runners) r.join();
    const std::string text = nox_test::ReadHostFile(log);
    ExpectLogLines(text);
    std::set<std::string> seen;
    for (size_t at = 0; (at = text.find("Parameter incorrect: /x", at)) != std::string::npos; ++at) {
        const size_t end = text.find("\r\n", at);
        ASSERT_NE(std::string::npos, end);
        const std::string line = text.substr(at, end - at);
        EXPECT_EQ(std::string(300, 'p'), line.substr(line.size() - 300)) << line;
        EXPECT_TRUE(seen.insert(line).second) << line;
    }
    EXPECT_EQ(static_cast<size_t>(3 * perRunner), seen.size());
}

// A log file that is a link is never written through.
TEST(SetupLauncher, TheLogNeverFollowsALink) {
    const std::string home = MakeHome();
    const std::string logs = nox_test::MakeTempFolder("logs");
    const std::string target = nox_test::MakeTempFolder("elsewhere") + "/victim";
    nox_test::WriteHostFile(target, "untouched\n");
    ASSERT_EQ(0, ::symlink(target.c_str(), (logs + "/u.log").c_str()));
    const auto r = Launch(home, {"/u", "/l:" + logs + "/u.log"});
    EXPECT_EQ(3, r.exitCode) << r.out;
    EXPECT_TRUE(Contains(r.out, "Return value = 3"));
    EXPECT_EQ("untouched\n", nox_test::ReadHostFile(target));
}

// Without the Java runtime of the home folder a step ends with -1 before it
// touches anything (no firewall exception, no database call).
TEST(SetupLauncher, WithoutTheJavaRuntimeAStepEndsAtOnce) {
    const std::string home = MakeHome();
    ASSERT_EQ(0, ::unlink((home + "/TOMCAT/JRE/jre7").c_str()));
    for (int step : {1, 5}) {
        SCOPED_TRACE(step);
        const auto r = Launch(home, {"/i:" + WriteIcf(home, step, "")});
        EXPECT_EQ(255, r.exitCode);
        EXPECT_TRUE(Contains(r.out, "The DLL does not exist: " + home + "\\TOMCAT\\JRE\\jre7")) << r.out;
        EXPECT_FALSE(Contains(r.out, "firewall")) << r.out;
        EXPECT_FALSE(Contains(r.out, "Cannot find module")) << r.out;
        EXPECT_FALSE(Contains(r.out, "Calling ")) << r.out;
    }
}
