// Starting programs: an argument vector without a shell, a secret on the
// child's input only, no other descriptor inherited, and children that do
// not read their input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "Errors.h"
#include "KernelObjects.h"
#include "ProcessStart.h"
#include "ProcessWatch.h"
#include "SystemInfo.h"
#include "TerminalSessions.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

// When the start fails there is no child to wait for, and exitCode keeps the value the caller gave
// it.
DWORD StartAndWait(plat::ProcessStart start, DWORD* exitCode) {
    DWORD pid = 0;
    DWORD rc = plat::StartProcess(start, &pid);
    if (rc) return rc;
    return plat::WaitProcess(pid, exitCode);
}

TEST(ProcessStart, TheChildReadsItsInputToTheEndAndHoldsNoOtherDescriptor) {
    const std::string out = nox_test::MakeTempFolder("ps") + "/out";
    // A descriptor of ours that is not marked close-on-exec must not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are the child's own standard streams, so a lower number would exist there
    // in any case and prove nothing.
    ASSERT_GE(leaked, 3);
    plat::ProcessStart start;
    start.program = L"/bin/sh";
    // The argument after the script becomes $0, so the output path is not spliced into the shell
    // text. cat runs only if the descriptor is missing, so exit code 0 vouches for both steps.
    start.args = {L"-c", plat::FromUtf8("test ! -e /proc/self/fd/" + std::to_string(leaked) + " && cat > \"$0\""),
                  plat::FromUtf8(out)};
    start.feedStdin = true;
    // The length is explicit because the text holds a zero byte: 6 + 1 + 5 = 12. Without it the
    // string would stop after "secret".
    start.stdinBytes = std::string("secret\0bytes", 12);
    DWORD exitCode = 99;
    ASSERT_EQ(0u, StartAndWait(start, &exitCode));
    ::close(leaked);
    EXPECT_EQ(0u, exitCode);
    // cat ends only at the end of its input, so coming this far also shows that the input was
    // closed after the last byte.
    EXPECT_EQ(std::string("secret\0bytes", 12), nox_test::ReadHostFile(out));
}

TEST(ProcessStart, ArgumentsAreNeverReadByAShell) {
    const std::string folder = nox_test::MakeTempFolder("ps");
    plat::ProcessStart start;
    start.program = L"/bin/echo";
    // A shell would end the command at the semicolon and run touch; echo merely prints the text.
    start.args = {plat::FromUtf8("; touch " + folder + "/pwned")};
    DWORD exitCode = 99;
    ASSERT_EQ(0u, StartAndWait(start, &exitCode));
    EXPECT_EQ(0u, exitCode);
    EXPECT_NE(0, ::access((folder + "/pwned").c_str(), F_OK));
}

TEST(ProcessStart, AChildThatIgnoresItsInputDoesNotHurtTheCaller) {
    plat::ProcessStart start;
    start.program = L"/bin/true";
    // The child exits without reading these 4 MiB. Writing to a pipe or socket whose reader has
    // gone raises SIGPIPE, which by default ends the writing process, so the caller must be
    // shielded from it.
    start.feedStdin = true;
    start.stdinBytes = std::string(4 << 20, 'x');  // more than the channel holds
    DWORD exitCode = 99;
    ASSERT_EQ(0u, StartAndWait(start, &exitCode));
    EXPECT_EQ(0u, exitCode);
}

// A child run under limits is killed past its time or its resident memory;
// within them its output and exit code come back as without limits.
TEST(ProcessStart, ALimitedRunEndsAChildPastItsTimeOrMemory) {
    // A killed child reports 128 + 9 = 137. The exec makes sleep take the shell's place, so the
    // kill hits sleep itself and no grandchild is left holding the output. In the last script x
    // doubles from one byte, so 26 rounds would reach 2 to the 26th, the 64 MiB limit.
    const struct {
        const char* script;
        DWORD result;
        DWORD exitCode;
        const char* output;
    } cases[] = {
        {"echo done; exit 3", ERROR_SUCCESS, 3, "done\n"},
        {"echo started; exec sleep 30", ERROR_TIMEOUT, 128 + SIGKILL, "started\n"},
        {"exec 1>&-; exec sleep 30", ERROR_TIMEOUT, 128 + SIGKILL, ""},  // output closed, still running
        {"x=a; while :; do x=$x$x; done", ERROR_NOT_ENOUGH_MEMORY, 128 + SIGKILL, ""},
    };
    for (const auto& c : cases) {
        plat::ProcessStart start;
        start.program = L"/bin/sh";
        start.args = {L"-c", plat::FromUtf8(c.script)};
        plat::RunLimits limits;
        limits.timeLimitMs = 1000;
        limits.memoryLimitBytes = 64ull << 20;
        std::string output;
        // 99 is no expected result, so exitCode must be filled in even when the run returns an
        // error.
        DWORD exitCode = 99;
        EXPECT_EQ(c.result, plat::RunCapturingOutputLimited(start, limits, &output, &exitCode)) << c.script;
        EXPECT_EQ(c.exitCode, exitCode) << c.script;
        EXPECT_EQ(c.output, output) << c.script;
    }
}

TEST(ProcessStart, AWatchedChildIsTerminatedAtOnce) {
    plat::ProcessStart start;
    start.program = L"/bin/sleep";
    start.args = {L"600"};
    DWORD pid = 0;
    ASSERT_EQ(0u, plat::StartProcess(start, &pid));
    std::unique_ptr<plat::ProcessWatch> watch;
    ASSERT_EQ(0u, plat::ProcessWatch::Open(pid, &watch));
    // A wait of 0 only asks for the state: the child is still running.
    EXPECT_EQ(WAIT_TIMEOUT, watch->Wait(0));
    EXPECT_EQ(0u, watch->Terminate());
    EXPECT_EQ(WAIT_OBJECT_0, watch->Wait(10000));
    EXPECT_EQ(0u, watch->Terminate());  // already ended
    DWORD exitCode = 0;
    // The watch saw the end without using up the exit status, so WaitProcess can still collect it.
    ASSERT_EQ(0u, plat::WaitProcess(pid, &exitCode));
    EXPECT_EQ(128u + 9u, exitCode);
}

TEST(ProcessStart, AGivenCurrentFolderIsTheChildsOwn) {
    const std::string folder = nox_test::MakeTempFolder("ps-cwd");
    plat::ProcessStart start;
    start.program = L"/bin/sh";
    start.args = {L"-c", L"pwd > here"};
    start.currentFolder = plat::FromUtf8(folder);
    DWORD exitCode = 99;
    ASSERT_EQ(0u, StartAndWait(start, &exitCode));
    EXPECT_EQ(0u, exitCode);
    char real[4096];
    // pwd may print the folder with its symbolic links resolved, so the expected text is resolved
    // too.
    ASSERT_NE(nullptr, ::realpath(folder.c_str(), real));
    EXPECT_EQ(std::string(real) + "\n", nox_test::ReadHostFile(folder + "/here"));
}

TEST(ProcessStart, AnOutputFileCollectsBothStreamsOfEachStart) {
    const std::string log = nox_test::MakeTempFolder("ps-log") + "/child.log";
    plat::ProcessStart start;
    start.program = L"/bin/sh";
    start.args = {L"-c", L"echo out; echo err >&2"};
    start.outputFile = plat::FromUtf8(log);
    for (int i = 0; i < 2; ++i) {
        DWORD exitCode = 99;
        ASSERT_EQ(0u, StartAndWait(start, &exitCode));
        EXPECT_EQ(0u, exitCode);
    }
    // Both streams share one file, so the lines stand in the order they were written.
    EXPECT_EQ("out\nerr\nout\nerr\n", nox_test::ReadHostFile(log));  // appended, not replaced
    struct stat st {};
    ASSERT_EQ(0, ::stat(log.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    // A file that cannot be made fails the start, and nothing runs.
    start.outputFile = plat::FromUtf8(log + ".missing/child.log");
    DWORD pid = 0;
    // The folder child.log.missing does not exist, so the log cannot be created in it.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), plat::StartProcess(start, &pid));
}

TEST(ProcessStart, MissingOrRelativeProgramsAreRefused) {
    plat::ProcessStart start;
    DWORD pid = 0;
    start.program = L"/nonexistent/program";
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), plat::StartProcess(start, &pid));
    // A bare name that a search through PATH would normally find; it has to be refused, not looked
    // up.
    start.program = L"true";
    EXPECT_NE(0u, plat::StartProcess(start, &pid)) << "no search path";
    // Process 1 was not started here, so there is no exit code to collect.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), plat::WaitProcess(1, nullptr));
}

TEST(ProcessStart, CapturedOutputHoldsBothStreamsUpToItsBound) {
    plat::ProcessStart start;
    start.program = L"/bin/sh";
    // More than a pipe holds, so the child blocks unless the caller drains it.
    start.args = {L"-c", L"echo out; echo err >&2; head -c 200000 /dev/zero | tr '\\0' x; exit 3"};
    std::string output;
    DWORD exitCode = 0;
    // The bound cuts what is kept, not what is read: the rest is still drained, so the child can
    // finish and give its own exit code of 3.
    ASSERT_EQ(0u, plat::RunCapturingOutput(start, &output, &exitCode, 100));
    EXPECT_EQ(3u, exitCode);
    ASSERT_EQ(100u, output.size());
    // The two lines take 4 + 4 = 8 characters, which leaves two of the x characters that tr makes
    // from the zero bytes.
    EXPECT_EQ("out\nerr\nxx", output.substr(0, 10));

    ASSERT_EQ(0u, plat::RunCapturingOutput(start, &output, &exitCode));
    EXPECT_EQ(8u + 200000u, output.size());

    start.program = L"/nonexistent/program";
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), plat::RunCapturingOutput(start, &output, &exitCode));
    // output still held 200008 characters from the run before, so a failed start has to clear it.
    EXPECT_TRUE(output.empty());
}

// Each record is a file named by its session id, with KEY=value lines. The test writes its own
// folder of them and points the enumeration there.
TEST(TerminalSessionsTest, LoginManagerRecordsGiveIdsStatesAndDomains) {
    const std::string folder = nox_test::MakeTempFolder("sess");
    nox_test::WriteHostFile(folder + "/5", "STATE=active\nUSER=CORP\\bob\nUID=1000\n");
    nox_test::WriteHostFile(folder + "/c2", "STATE=closing\nUSER=amy\nUID=1001\n");
    nox_test::WriteHostFile(folder + "/7", "STATE=online\n");
    nox_test::WriteHostFile(folder + "/5.ref", "");
    plat::SetTerminalSessionFolderForTesting(folder);
    std::vector<plat::TerminalSession> s;
    ASSERT_EQ(0u, plat::EnumerateTerminalSessions(&s));
    // Four files give three sessions, as 5.ref is not a record.
    ASSERT_EQ(3u, s.size());
    // The result is ordered by id, not by when the files were written: 5, 7, then the mapped id of
    // c2.
    EXPECT_EQ(5u, s[0].sessionId);
    EXPECT_EQ(WTSActive, s[0].state);
    // CORP\bob is split at the backslash into domain and user.
    EXPECT_EQ(L"bob", s[0].user);
    EXPECT_EQ(L"CORP", s[0].domain);
    EXPECT_EQ(1000u, s[0].uid);
    EXPECT_EQ(7u, s[1].sessionId);
    EXPECT_EQ(WTSConnected, s[1].state);
    EXPECT_FALSE(s[1].hasUser);
    // The mask keeps the top two bits, which must be 01, so mapped ids lie from 0x40000000 to
    // 0x7FFFFFFF.
    EXPECT_EQ(0x40000000u, s[2].sessionId & 0xC0000000u) << "a non-numeric id is mapped above the numeric ones";
    EXPECT_EQ(WTSDisconnected, s[2].state);
    EXPECT_EQ(plat::GetComputerName(true), s[2].domain) << "a local account's domain is the machine";
    HANDLE token = nullptr;
    // Session 7 exists but has no user, which is a different error from session 99, which does not
    // exist.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_TOKEN), plat::QuerySessionUserToken(7, &token));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), plat::QuerySessionUserToken(99, &token));
    plat::SetTerminalSessionFolderForTesting("");
}

}  // namespace
