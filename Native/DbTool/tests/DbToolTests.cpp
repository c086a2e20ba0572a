#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CipherTools.h"
#include "PostgresServer.h"
#include "ProgramRuns.h"
#include "TestSupport.h"

namespace {

constexpr const char* kUsage =
    "usage: DbTool {-t | -c | -co} jre_path hostname\\instance [username]\n"
    "usage: DbTool -u jre_path \n"
    "usage: DbTool {-v | -s} jre_path [-overwrite]\n";
constexpr const char* kPassword = "Pg-Secret#4711";

void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
    nox_test::WriteHostFile(to, nox_test::ReadHostFile(from));
    ASSERT_EQ(0, ::chmod(to.c_str(), mode));
}

// An installation made of the build's DbTool, libDbSetup.so and the web
// server's jars: <home>/BIN and <home>/TOMCAT/lib (the library's class path
// says "Tomcat"). Without the setup classes when withSetupJar is false.
std::string MakeHome(bool withSetupJar) {
    const std::string home = nox_test::MakeTempFolder("home");
    for (const char* dir : {"/BIN", "/TOMCAT", "/TOMCAT/lib"}) EXPECT_EQ(0, ::mkdir((home + dir).c_str(), 0700));
    CopyFile(NOX_DBTOOL, home + "/BIN/DbTool", 0700);
    CopyFile(NOX_DBSETUP_LIBRARY, home + "/BIN/libDbSetup.so", 0700);
    for (const char* jar : {"postgresql.jar", "sqlite-jdbc.jar", "vantor-setup-sql.jar"}) {
        if (!withSetupJar && std::string(jar) == "vantor-setup-sql.jar") continue;
        CopyFile(std::string(NOX_SETUP_SERVER_LIB) + "/" + jar, home + "/TOMCAT/lib/" + jar, 0600);
    }
    return home;
}

using ToolRun = nox_test::ProgramRun;

ToolRun RunTool(const std::string& home, std::vector<std::string> args, const std::string& input = "",
                bool keepInputOpen = false) {
    args.insert(args.begin(), home + "/BIN/DbTool");
    return nox_test::RunProgram(std::move(args), input, keepInputOpen);
}

std::string Sqlite(const std::string& file, const std::string& sql) {
    std::string out = nox_test::RunAndCapture("/usr/bin/sqlite3 " + file + " \"" + sql + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class DbToolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { home_ = new std::string(MakeHome(true)); }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }
    static std::string* home_;
};
std::string* DbToolTest::home_ = nullptr;

}  // namespace

TEST_F(DbToolTest, UsageCases) {
    const std::string jre = NOX_JAVA_HOME;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-t"},
        {"-u", jre, "extra"},
        {"-v", jre, "-overwrites"},
        {"-s", jre, "-overwrite", "extra"},
        {"-x", jre},
        {"-T", jre, "db\\main"},
        {"-t", jre},
        {"-c", jre, "db\\main", "sa", "extra"},
    };
    for (const auto& args : cases) {
        std::string what;
        for (const auto& a : args) {
            what += a + " ";
        }
        SCOPED_TRACE(what);
        const ToolRun r = RunTool(*home_, args);
        EXPECT_EQ(255, r.exitCode);
        EXPECT_EQ(kUsage, r.out);
    }
}

TEST_F(DbToolTest, WithoutAJavaRuntimeNothingIsPrinted) {
    const std::string empty = nox_test::MakeTempFolder("nojre");
    for (const std::string& jre : {std::string("/nonexistent/jre"), empty}) {
        SCOPED_TRACE(jre);
        const ToolRun r = RunTool(*home_, {"-v", jre});
        EXPECT_EQ(255, r.exitCode);
        EXPECT_EQ("", r.out);
    }
}

TEST_F(DbToolTest, MissingSetupClassesGiveMinusOne) {
    const std::string home = MakeHome(false);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-v", NOX_JAVA_HOME}, {"-u", NOX_JAVA_HOME}, {"-t", NOX_JAVA_HOME, "db:5432"}}) {
        SCOPED_TRACE(args[0]);
        const ToolRun r = RunTool(home, args);
        EXPECT_EQ(255, r.exitCode);
        EXPECT_EQ("java function return -1 \n", r.out);
    }
}

// A server text the setup classes cannot take throws in Java: the pending
// exception is the call's failure, never a result.
TEST_F(DbToolTest, AJavaExceptionGivesMinusOne) {
    for (const char* server : {"db:notaport", "db/other?socketFactory=x:5432", ":5432"}) {
        SCOPED_TRACE(server);
        const ToolRun r = RunTool(*home_, {"-t", NOX_JAVA_HOME, server});
        EXPECT_EQ(255, r.exitCode);
        EXPECT_EQ("java function return -1 \n", r.out);
    }
}

TEST_F(DbToolTest, EmbeddedDatabasesWithAndWithoutOverwrite) {
    if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "needs sqlite3 (package sqlite3)";
    struct Case {
        const char* option;
        const char* file;
        const char* table;
    };
    for (const Case& c : {Case{"-v", "PYX.db", "standby_nodes"}, Case{"-s", "VSphere.db", "vsphere_hosts"}}) {
        SCOPED_TRACE(c.option);
        const std::string db = *home_ + "/TOMCAT/data/" + c.file;
        ToolRun r = RunTool(*home_, {c.option, NOX_JAVA_HOME});
        EXPECT_EQ(0, r.exitCode);
        EXPECT_EQ("java function return 0 \n", r.out);
        EXPECT_EQ("2", Sqlite(db, "SELECT value FROM settings WHERE name = 'schema_version'"));
        EXPECT_EQ("", Sqlite(db, std::string("INSERT INTO ") + c.table + " (name) VALUES ('kept')"));
        // Without -overwrite what is there stays.
        r = RunTool(*home_, {c.option, NOX_JAVA_HOME});
        EXPECT_EQ(0, r.exitCode);
        EXPECT_EQ("kept", Sqlite(db, std::string("SELECT name FROM ") + c.table));
        // With it the database is made anew.
        r = RunTool(*home_, {c.option, NOX_JAVA_HOME, "-overwrite"});
        EXPECT_EQ(0, r.exitCode);
        EXPECT_EQ("java function return 0 \n", r.out);
        EXPECT_EQ("0", Sqlite(db, std::string("SELECT count(*) FROM ") + c.table));
        EXPECT_EQ("2", Sqlite(db, "SELECT value FROM settings WHERE name = 'schema_version'"));
    }
}

namespace {

class DbToolPostgresTest : public DbToolTest {
protected:
    static void SetUpTestSuite() {
        DbToolTest::SetUpTestSuite();
        server_ = new nox_test::PostgresServer;
        why_ = new std::string(server_->Start(kPassword));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete why_;
        DbToolTest::TearDownTestSuite();
    }
    void SetUp() override {
        if (!why_->empty()) GTEST_SKIP() << *why_;
    }
    static std::string Server() { return "127.0.0.1\\" + std::to_string(server_->Port()); }
    static nox_test::PostgresServer* server_;
    static std::string* why_;
};
nox_test::PostgresServer* DbToolPostgresTest::server_ = nullptr;
std::string* DbToolPostgresTest::why_ = nullptr;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// The password typed at a terminal is not echoed, and it is found in neither
// the command line nor the environment of the running tool.
TEST_F(DbToolPostgresTest, PromptThroughATerminalEchoesNothing) {
    std::vector<std::string> args = {*home_ + "/BIN/DbTool", "-t", NOX_JAVA_HOME, Server(), "postgres"};
    std::vector<std::string> env = nox_test::BuildLibraryEnvironment();
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto argv = nox_test::ArgvOf(args);
        auto envp = nox_test::ArgvOf(env);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Type the password once the terminal no longer echoes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string line = std::string(kPassword) + "\n";
    ASSERT_EQ(static_cast<ssize_t>(line.size()), ::write(master, line.data(), line.size()));
    std::string out;
    bool leaked = false;
    for (;;) {
        for (const char* name : {"cmdline", "environ"}) {
            const std::string proc = nox_test::ReadHostFile("/proc/" + std::to_string(pid) + "/" + name);
            if (Contains(proc, kPassword)) leaked = true;
        }
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            char buf[512];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_FALSE(leaked);
    EXPECT_FALSE(Contains(out, kPassword)) << out;
    EXPECT_TRUE(Contains(out, "java function return 0 ")) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DbToolPostgresTest, CheckConnection) {
    ToolRun r = RunTool(*home_, {"-t", NOX_JAVA_HOME, Server(), "postgres"}, std::string(kPassword) + "\n");
    EXPECT_EQ("java function return 0 \n", r.out);
    EXPECT_EQ(0, r.exitCode);
    r = RunTool(*home_, {"-t", NOX_JAVA_HOME, Server(), "postgres"}, "wrong\n");
    EXPECT_EQ("java function return 1 \n", r.out);
    EXPECT_EQ(1, r.exitCode);
    // The host:port form of the setup file names the same server.
    r = RunTool(*home_, {"-t", NOX_JAVA_HOME, "127.0.0.1:" + std::to_string(server_->Port()), "postgres"},
                std::string(kPassword) + "\n");
    EXPECT_EQ("java function return 0 \n", r.out);
    // Without a user name nothing is asked (the input stays open: a prompt
    // would wait for ever) and the empty account is refused.
    r = RunTool(*home_, {"-t", NOX_JAVA_HOME, Server()}, "", true);
    EXPECT_EQ("java function return 1 \n", r.out);
}

TEST_F(DbToolPostgresTest, CreateUpgradeAndOverwriteTheCentralDatabase) {
    const std::string pw = std::string(kPassword) + "\n";
    (void)server_->Query("postgres", "DROP DATABASE IF EXISTS vantor");
    ToolRun r = RunTool(*home_, {"-c", NOX_JAVA_HOME, Server(), "postgres"}, pw);
    EXPECT_EQ("java function return 0 \n", r.out);
    EXPECT_EQ("vantor", server_->Query("postgres", "SELECT datname FROM pg_database WHERE datname = 'vantor'"));
    EXPECT_EQ("2", server_->Query("vantor", "SELECT version FROM schema_version"));
    // The settings that -u uses are readable by their owner only.
    struct stat st {};
    ASSERT_EQ(0, ::stat((*home_ + "/TOMCAT/conf/VantorDatabase.properties").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // A second -c finds the database there and leaves it alone.
    EXPECT_EQ("", server_->Query("vantor", "INSERT INTO managed_nodes (name) VALUES ('node1')"));
    r = RunTool(*home_, {"-c", NOX_JAVA_HOME, Server(), "postgres"}, pw);
    EXPECT_EQ("java function return 2 \n", r.out);
    EXPECT_EQ(2, r.exitCode);
    // -u upgrades with the saved settings and keeps the data.
    EXPECT_EQ("", server_->Query("vantor", "DROP TABLE node_groups"));
    EXPECT_EQ("", server_->Query("vantor", "UPDATE schema_version SET version = 1"));
    r = RunTool(*home_, {"-u", NOX_JAVA_HOME});
    EXPECT_EQ("java function return 0 \n", r.out);
    EXPECT_EQ("2", server_->Query("vantor", "SELECT version FROM schema_version"));
    EXPECT_EQ("node1", server_->Query("vantor", "SELECT name FROM managed_nodes"));
    EXPECT_EQ("0", server_->Query("vantor", "SELECT count(*) FROM node_groups"));
    // -co makes it anew.
    r = RunTool(*home_, {"-co", NOX_JAVA_HOME, Server(), "postgres"}, pw);
    EXPECT_EQ("java function return 0 \n", r.out);
    EXPECT_EQ("0", server_->Query("vantor", "SELECT count(*) FROM managed_nodes"));
    EXPECT_EQ("2", server_->Query("vantor", "SELECT version FROM schema_version"));
    // A refused account changes nothing.
    r = RunTool(*home_, {"-co", NOX_JAVA_HOME, Server(), "postgres"}, "wrong\n");
    EXPECT_EQ("java function return 1 \n", r.out);
}
