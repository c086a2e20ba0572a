// FirewallSetup run as a program, as setup programs run it, each test in a
// network namespace of its own: exit codes, log lines, the registry records
// and the host table read back with nft after every step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <random>

#include "Firewall.h"
#include "FirewallTable.h"
#include "ProcessStart.h"
#include "ProgramRuns.h"
#include "Registry.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

using nox_test::ExpectedComments;
using nox_test::TableComments;

std::string g_hostRuleset;

struct ToolRun {
    int exitCode = -1;
    std::string output;
    std::string log;  // this run's lines of the tool log
};

std::string ReadLog(const std::string& folder) {
    std::string text;
    for (const auto& [name, bytes] : nox_test::HostTreeOf(folder)) {
        if (name.find("/FirewallSetup_") != 0) continue;
        if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
            static_cast<unsigned char>(bytes[1]) != 0xFE)
            return "<no byte-order mark>";
        text += plat::ToUtf8(plat::FromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2));
    }
    return text;
}

class FirewallSetupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        (void)nox_test::TestDataRoot();  // before the registry is first opened: the programs share it
        g_hostRuleset = nox_test::HostRuleset();
    }
    static void TearDownTestSuite() {
        // Nothing of the host's own rules was touched by any test.
        EXPECT_EQ(nox_test::HostRuleset(), g_hostRuleset);
    }

    void SetUp() override {
        const std::string why = nox_test::FirewallTableUnusable();
        if (!why.empty()) GTEST_SKIP() << why;
        nox_test::ClearFirewallRecords();
        plat::FirewallPolicy::FailNextAddsForTesting(0);
        folder_ = nox_test::MakeTempFolder("fw");
        app_ = folder_ + "/LumenoMgr";
        nox_test::WriteHostFile(app_, "program");
    }

    // Runs the program with a log folder of its own.
    ToolRun RunTool(const std::vector<std::string>& args, const char* asUser = nullptr) {
        const std::string logs = nox_test::MakeTempFolder("log");
        ::chmod(logs.c_str(), 01777);
        ::setenv("TMP", logs.c_str(), 1);
        plat::ProcessStart start;
        if (asUser) {
            start.program = L"/usr/bin/setpriv";
            for (const char* a :
                 {"--reuid", asUser, "--regid", asUser, "--clear-groups", "--inh-caps=-all", "--bounding-set=-all"})
                start.args.push_back(plat::FromUtf8(a));
            start.args.push_back(plat::FromUtf8(nox_test::ProgramFolder() + "/FirewallSetup"));
        } else {
            start.program = plat::FromUtf8(nox_test::ProgramFolder() + "/FirewallSetup");
        }
        for (const std::string& a : args) start.args.push_back(plat::FromUtf8(a));
        ToolRun r;
        DWORD code = 0;
        EXPECT_EQ(plat::RunCapturingOutput(start, &r.output, &code), 0u);
        r.exitCode = static_cast<int>(code);
        r.log = ReadLog(logs);
        return r;
    }

    std::vector<plat::FirewallRule> Rules() {
        std::unique_ptr<plat::FirewallPolicy> fw;
        EXPECT_EQ(plat::FirewallPolicy::Open(&fw), S_OK);
        std::vector<plat::FirewallRule> rules;
        if (fw) {
            EXPECT_EQ(fw->ListRules(&rules), S_OK);
        }
        return rules;
    }

    void AddRule(const std::string& name, const std::string& app, LONG profiles) {
        std::unique_ptr<plat::FirewallPolicy> fw;
        ASSERT_EQ(plat::FirewallPolicy::Open(&fw), S_OK);
        plat::FirewallRule r;
        r.name = plat::FromUtf8(name);
        r.applicationName = plat::FromUtf8(app);
        r.profiles = profiles;
        r.enabled = true;
        ASSERT_EQ(fw->AddRule(r), S_OK);
    }

    // The table holds exactly what the records say it must.
    void ExpectTableAgrees(size_t active) {
        bool exists = false;
        const auto inTable = TableComments(&exists);
        EXPECT_TRUE(exists);
        EXPECT_EQ(inTable, ExpectedComments());
        EXPECT_EQ(inTable.size(), active);
    }

    std::string folder_, app_;
};

// Exit codes as the process reports them: the low byte of the full code.
constexpr int Low(int code) { return code & 0xFF; }

TEST_F(FirewallSetupTest, CommandLineCases) {
    const std::string missing = folder_ + "/Missing.exe";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{}, 90001, "|ERROR  | ProcessCommandLine: The parameter is empty."},
        {{"/a", "/f", app_, "/?", "/bogus"}, 90001, "|INFO   | ProcessCommandLine: The help flag is set."},
        {{"/a", "/f"}, 90001, "|ERROR  | ProcessCommandLine: The application file is empty."},
        {{"/a", "/f", app_, "/d"}, 90001, "|ERROR  | ProcessCommandLine: The display name is empty."},
        {{"/a", "/f", app_, "/t"}, 90001, "|ERROR  | ProcessCommandLine: The firewall profile type is empty."},
        {{"/a", "/f", app_, "/p"}, 90001, "|ERROR  | ProcessCommandLine: The port number is empty."},
        {{"/a", "/f", "a.ex"}, 90001, "|ERROR  | ProcessCommandLine: The application file (a.ex) is invalid."},
        {{"/a", "/f", missing},
         96003,
         "|ERROR  | ProcessCommandLine: Cannot access the application file (" + missing + ")."},
        {{"/a", "/f", app_, "/t", "8"}, 90001, "ProcessCommandLine: The firewall profile type (8) is invalid."},
        {{"/a", "/f", app_, "/t", "0"}, 90001, "ProcessCommandLine: The firewall profile type (0) is invalid."},
        {{"/a", "/f", app_, "/t", "+1"}, 90001, "ProcessCommandLine: The firewall profile type (+1) is invalid."},
        {{"/a", "/f", app_, "/t", "1a"}, 90001, "ProcessCommandLine: The firewall profile type (1a) is invalid."},
        {{"/a", "/f", app_, "/t", " 1"}, 90001, "ProcessCommandLine: The firewall profile type ( 1) is invalid."},
        {{"/a", "/r", "/f", app_}, 90001, "ProcessCommandLine: The /a and /r flag isn't set at the same time."},
        {{"/f", app_}, 90001, "|ERROR  | ProcessCommandLine: The /a or /r flag isn't set."},
        {{"/a"}, 90001, "|ERROR  | ProcessCommandLine: The application file is empty."},
        {{"/r", "/f", app_, "/p", "80"}, 0, "|INFO   | ProcessCommandLine: The port number (80)."},
        {{"/x", "/add", "-F", app_, "/d", "Application", "/t", "1"},
         0,
         "|INFO   | ProcessCommandLine: The display name (Application)."},
        {{"/r", "/f", app_, "/d", "/a"}, 0, "|INFO   | ProcessCommandLine: The display name (/a)."},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += " " + a;
        SCOPED_TRACE("FirewallSetup" + joined);
        const ToolRun r = RunTool(c.args);
        EXPECT_EQ(r.exitCode, Low(c.code));
        EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
        EXPECT_NE(r.log.find("|INFO   | ******** Start ********"), std::string::npos);
        EXPECT_NE(r.log.find("|INFO   | ReturnCode:" + std::to_string(c.code) + "\r\n"), std::string::npos) << r.log;
        // Only /? shows anything; without a display it goes to standard error.
        EXPECT_EQ(r.output.find("Usage:") != std::string::npos, c.line.find("help flag") != std::string::npos);
    }
    // The accepted add of the table: display name Application, Domain only.
    const auto rules = Rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].name, L"Application");
    EXPECT_EQ(rules[0].profiles, NET_FW_PROFILE2_DOMAIN);
    ExpectTableAgrees(0);  // Domain is not the current location
}

TEST_F(FirewallSetupTest, AddAlreadyPresentRemoveNothingToRemove) {
    ToolRun r = RunTool({"/a", "/f", app_});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.log.find("|INFO   | SetupShell: Add the application file (" + app_ +
                         ") {display name (LumenoMgr),profile type (2147483647)} successfully."),
              std::string::npos)
        << r.log;
    auto rules = Rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].name, L"LumenoMgr");
    EXPECT_EQ(rules[0].applicationName, plat::FromUtf8(app_));
    EXPECT_EQ(rules[0].description, plat::FromUtf8(app_));
    EXPECT_EQ(rules[0].direction, NET_FW_RULE_DIR_IN);
    EXPECT_EQ(rules[0].action, NET_FW_ACTION_ALLOW);
    EXPECT_TRUE(rules[0].enabled);
    EXPECT_EQ(rules[0].edgeTraversalOptions, NET_FW_EDGE_TRAVERSAL_TYPE_DEFER_TO_APP);
    ExpectTableAgrees(1);

    r = RunTool({"/a", "/f", app_});
    EXPECT_EQ(r.exitCode, Low(96002));
    EXPECT_NE(r.log.find("|WARNING| SetupShell: The application file (" + app_ +
                         ") is already in Windows Firewall exceptions."),
              std::string::npos);
    EXPECT_EQ(Rules().size(), 1u);
    ExpectTableAgrees(1);

    // Removed without /d: the rule named after the file is found.
    r = RunTool({"/r", "/f", app_});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.log.find("|INFO   | RemoveFW: remove the application file (" + app_ + ") successfully"),
              std::string::npos);
    EXPECT_TRUE(Rules().empty());
    ExpectTableAgrees(0);

    r = RunTool({"/r", "/f", app_});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.log.find("|WARNING| RemoveFW: the application file (" + app_ +
                         ") isn't already in Windows Firewall exceptions. No need to remove it."),
              std::string::npos);
    ExpectTableAgrees(0);
}

// A run that changes no exception leaves the ruleset as it was, byte for
// byte (rule handles included): no table made by a command line the program
// refuses or a removal with nothing to remove, none rewritten by an add of
// what is there already.
TEST_F(FirewallSetupTest, ARunThatChangesNothingLeavesTheRuleset) {
    const auto ruleset = [] {
        std::string text;
        EXPECT_EQ(0, nox_test::RunNft({L"-a", L"list", L"ruleset"}, &text));
        return text;
    };
    const std::string other = folder_ + "/Other";
    nox_test::WriteHostFile(other, "program");
    const std::vector<std::vector<std::string>> unchanging = {
        {"--no-such-switch"}, {"/a"}, {"/a", "/r", "/f", app_}, {"/a", "/f", app_, "/t", "9"}, {"/r", "/f", app_},
    };
    const std::string empty = ruleset();
    for (const auto& args : unchanging) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        RunTool(args);
        EXPECT_EQ(empty, ruleset());
    }
    ASSERT_EQ(RunTool({"/a", "/f", app_}).exitCode, 0);
    const std::string configured = ruleset();
    EXPECT_NE(configured, empty);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"/a", "/f", app_}, {"/a", "/f", app_, "/t", "1"}, {"/r", "/f", other}, {"/?"}, {"/x"}}) {
        SCOPED_TRACE(args[0] + (args.size() > 2 ? " " + args[2] : ""));
        RunTool(args);
        EXPECT_EQ(configured, ruleset());
    }
}

TEST_F(FirewallSetupTest, ProfileTypeBits) {
    const std::vector<std::pair<std::string, LONG>> cases = {
        {"1", 1}, {"2", 2}, {"3", 4}, {"4", 3}, {"5", 5}, {"6", 6}, {"7", 0x7FFFFFFF}, {"", 0x7FFFFFFF},
    };
    for (const auto& [t, bits] : cases) {
        SCOPED_TRACE("/t " + t);
        nox_test::ClearFirewallRecords();
        std::vector<std::string> args = {"/a", "/f", app_};
        if (!t.empty()) args.insert(args.end(), {"/t", t});
        const ToolRun r = RunTool(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.log.find("profile type (" + std::to_string(bits) + ")} successfully."), std::string::npos);
        const auto rules = Rules();
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].profiles, bits);
        // Mirrored while Public, the current location, is among its profiles.
        ExpectTableAgrees((bits & NET_FW_PROFILE2_PUBLIC) ? 1 : 0);
    }
}

TEST_F(FirewallSetupTest, AdvancedPolicyCases) {
    const std::string name = "LumenoMgr";
    // A rule of that name and application on all profiles: already an exception.
    AddRule(name, app_, NET_FW_PROFILE2_ALL);
    ToolRun r = RunTool({"/a", "/f", app_, "/t", "1"});
    EXPECT_EQ(r.exitCode, Low(96002));
    auto rules = Rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].profiles, NET_FW_PROFILE2_ALL);
    ExpectTableAgrees(1);

    // A Domain-only rule is replaced by one for all profiles.
    nox_test::ClearFirewallRecords();
    AddRule(name, app_, NET_FW_PROFILE2_DOMAIN);
    r = RunTool({"/a", "/f", app_});
    EXPECT_EQ(r.exitCode, 0);
    rules = Rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].profiles, NET_FW_PROFILE2_ALL);
    ExpectTableAgrees(1);

    // A partial rule is not an exception to remove: it stays.
    nox_test::ClearFirewallRecords();
    AddRule(name, app_, NET_FW_PROFILE2_DOMAIN | NET_FW_PROFILE2_PUBLIC);
    r = RunTool({"/r", "/f", app_});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.log.find("isn't already in Windows Firewall exceptions"), std::string::npos);
    EXPECT_EQ(Rules().size(), 1u);
    ExpectTableAgrees(1);

    // Two rules of one name and application: the add leaves one, the remove none.
    nox_test::ClearFirewallRecords();
    AddRule(name, app_, NET_FW_PROFILE2_DOMAIN);
    AddRule(name, app_, NET_FW_PROFILE2_PRIVATE);
    r = RunTool({"/a", "/f", app_, "/t", "3"});
    EXPECT_EQ(r.exitCode, 0);
    rules = Rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].profiles, NET_FW_PROFILE2_PUBLIC);
    nox_test::ClearFirewallRecords();
    AddRule(name, app_, NET_FW_PROFILE2_ALL);
    AddRule(name, app_, NET_FW_PROFILE2_ALL);
    ExpectTableAgrees(2);
    r = RunTool({"/r", "/f", app_});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(Rules().empty());
    ExpectTableAgrees(0);

    // The same name for another application is no match and stays through
    // the add and the remove of ours.
    const std::string other = folder_ + "/other/LumenoMgr";
    AddRule(name, other, NET_FW_PROFILE2_ALL);
    EXPECT_EQ(RunTool({"/a", "/f", app_}).exitCode, 0);
    EXPECT_EQ(Rules().size(), 2u);
    ExpectTableAgrees(2);
    EXPECT_EQ(RunTool({"/r", "/f", app_}).exitCode, 0);
    rules = Rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].applicationName, plat::FromUtf8(other));
    ExpectTableAgrees(1);
}

TEST_F(FirewallSetupTest, WithoutTheRightToChangeTheTable) {
    // The program must be reachable for the other user: the build's own copy.
    const std::string program = nox_test::ProgramFolder() + "/FirewallSetup";
    for (const char* user : {"65534", "0"}) {
        SCOPED_TRACE(std::string("uid ") + user + " without capabilities");
        // A build folder below a private folder (a checkout in a 0700
        // temporary folder) cannot be reached by uid 65534.
        if (std::string(user) == "65534" && nox_test::RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                                  "--clear-groups", "/usr/bin/test", "-x", program})
                                                    .exitCode != 0) {
            std::printf("uid 65534 cannot reach %s: that user's case is left out\n", program.c_str());
            continue;
        }
        ToolRun r = RunTool({"/a", "/f", program}, user);
        EXPECT_EQ(r.exitCode, Low(96001)) << r.output;
        if (std::string(user) == "0") {
            EXPECT_NE(r.log.find("|WARNING| Windows Firewall Service doesn't start, No need to handle the firewall "
                                 "setting!"),
                      std::string::npos)
                << r.log;
        }
        // A bad command line is still reported as one.
        r = RunTool({"/a"}, user);
        EXPECT_EQ(r.exitCode, Low(90001));
    }
    bool exists = true;
    TableComments(&exists);
    EXPECT_FALSE(exists);
    EXPECT_TRUE(ExpectedComments().empty());
}

TEST_F(FirewallSetupTest, RunsSideBySideEachAddTheirOwn) {
    // Setup programs may run FirewallSetup at the same time: the registry's
    // write lock orders their changes, and the table ends with both.
    const int programs = 4;
    std::vector<DWORD> pids;
    for (int i = 0; i < programs; ++i) {
        const std::string app = folder_ + "/Program" + std::to_string(i);
        nox_test::WriteHostFile(app, "program");
        plat::ProcessStart start;
        start.program = plat::FromUtf8(nox_test::ProgramFolder() + "/FirewallSetup");
        start.args = {L"/a", L"/f", plat::FromUtf8(app)};
        DWORD pid = 0;
        ASSERT_EQ(plat::StartProcess(start, &pid), 0u);
        pids.push_back(pid);
    }
    for (DWORD pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Rules().size(), static_cast<size_t>(programs));
    ExpectTableAgrees(programs);
}

TEST_F(FirewallSetupTest, KilledDuringAReplaceKeepsTheOldRuleOrTheNew) {
    const std::string name = "LumenoMgr";
    std::mt19937 random(20261229);
    const int rounds = nox_test::LongTests() ? 100 : 12;
    int replaced = 0;
    for (int round = 0; round < rounds; ++round) {
        nox_test::ClearFirewallRecords();
        AddRule(name, app_, NET_FW_PROFILE2_DOMAIN);
        plat::ProcessStart start;
        start.program = plat::FromUtf8(nox_test::ProgramFolder() + "/FirewallSetup");
        for (const std::string& a : {std::string("/a"), std::string("/f"), app_})
            start.args.push_back(plat::FromUtf8(a));
        DWORD pid = 0;
        ASSERT_EQ(plat::StartProcess(start, &pid), 0u);
        ::usleep(static_cast<useconds_t>(random() % 350000));
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        int status = 0;
        ::waitpid(static_cast<pid_t>(pid), &status, 0);
        // The next opening of the firewall mends a table left ahead of the records.
        const auto rules = Rules();
        ASSERT_EQ(rules.size(), 1u) << "round " << round;
        EXPECT_TRUE(rules[0].profiles == NET_FW_PROFILE2_DOMAIN || rules[0].profiles == NET_FW_PROFILE2_ALL);
        if (rules[0].profiles == NET_FW_PROFILE2_ALL) ++replaced;
        ExpectTableAgrees(rules[0].profiles == NET_FW_PROFILE2_ALL ? 1 : 0);
    }
    std::printf("replaces finished before the kill: %d of %d\n", replaced, rounds);
}

}  // namespace
