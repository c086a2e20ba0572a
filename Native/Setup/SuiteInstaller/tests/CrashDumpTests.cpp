// A fatal signal writes the crash report beside the program and still ends
// the process by that signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "App/CrashDump.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(CrashDump, TheNameCarriesTheLocalTimeToTheMillisecond) {
    const time_t t = 1767000000;  // a fixed moment
    tm local{};
    ASSERT_NE(nullptr, localtime_r(&t, &local));
    char expected[128];
    (void)snprintf(expected, sizeof expected, "/x/SuiteInstaller-%04d-%02d-%02d-%02d-%02d-%02d-%02d.dmp",
                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, 7);
    EXPECT_EQ(expected, CrashDumpName("/x/SuiteInstaller", t, 7));
    (void)snprintf(expected, sizeof expected, "/x/SuiteInstaller-%04d-%02d-%02d-%02d-%02d-%02d-%02d.dmp",
                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                   123);
    EXPECT_EQ(expected, CrashDumpName("/x/SuiteInstaller", t, 123));
}

TEST(CrashDump, AFatalSignalWritesTheReportAndEndsByIt) {
    const std::string folder = nox_test::MakeTempFolder("crash");
    const std::string program = folder + "/SuiteInstaller";
    for (int sig : {SIGSEGV, SIGABRT}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            InstallCrashDump(program);
            ::kill(::getpid(), sig);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(sig, WTERMSIG(status));
        std::string report;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("SuiteInstaller-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".dmp") {
                report = nox_test::ReadHostFile(e.path().string());
                fs::remove(e.path());
            }
        }
        EXPECT_NE(std::string::npos, report.find("signal " + std::to_string(sig) + " (")) << report;
        EXPECT_NE(std::string::npos, report.find("backtrace:")) << report;
        EXPECT_NE(std::string::npos, report.find("modules:")) << report;
    }
}

}  // namespace
