// Shared helpers of the tests: a private data root per test program, temporary
// folders, whole host files, children that run a function in another process,
// and the real xmllint for tests that check the XML files they write.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

namespace nox_test {

// The temporary data root this test process runs with (NOX_DATA_ROOT).
const std::string& TestDataRoot();

// True when the long forms of the stress, crash and size tests are asked for
// (NOX_LONG_TESTS=1); their short forms run by default.
bool LongTests();

// A fresh empty host folder under the test data root.
std::string MakeTempFolder(const std::string& prefix = "t");

// Runs fn in a forked child; the child exits with fn's result. Returns the pid.
pid_t RunInChild(const std::function<int()>& fn);
// Waits for a child; its exit code, or 128 + signal number when it was killed.
int WaitChild(pid_t pid);

// A one-byte signal between a parent and its children (made before the fork).
class SignalPipe {
public:
    SignalPipe();
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;
    // Writes one byte; false when it could not.
    bool Send();
    // Waits for one byte; false when every writer has gone without one.
    bool Receive();
    // Gives up this process's writing end (so Receive sees the children's end).
    void CloseWriteEnd();

private:
    int fds_[2] = {-1, -1};
};
// The folder of the running test program (where the build puts every deliverable).
std::string ProgramFolder();

// The whole content of a host file; empty when it cannot be read.
std::string ReadHostFile(const std::string& hostPath);
// Replaces the content of a host file with bytes, creating the file.
void WriteHostFile(const std::string& hostPath, const std::string& bytes);

// Every entry below a host folder (by its path from the folder, "/a/b"), with
// the content of each file, "<dir>" for a folder and "<link>" for a link
// (never followed): what a test compares before and after to see that
// nothing there was created, changed or deleted.
std::map<std::string, std::string> HostTreeOf(const std::string& folder);

// RunXmllint's answer when the tool is not installed (package libxml2-utils).
constexpr int kXmllintMissing = -2;
// True when the real xmllint is installed.
bool XmllintInstalled();
// Runs `xmllint --noout <hostPath>` (the real tool, in a child process): its
// exit code as WaitChild gives it, -1 when it could not be started, or
// kXmllintMissing.
int RunXmllint(const std::string& hostPath);
// RunXmllint, but 0 when the tool is not installed: for checks that ride
// along in tests of more than the file's form. The first such miss of a test
// program writes a note on standard error.
int RunXmllintIfInstalled(const std::string& hostPath);

}  // namespace nox_test
