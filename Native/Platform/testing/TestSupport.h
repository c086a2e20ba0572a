// Shared helpers of the tests: a private data root per test program, temporary
// folders, and children that run a function in another process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace nox_test {

// The temporary data root this test process runs with (NOX_DATA_ROOT).
const std::string& TestDataRoot();

// A fresh empty host folder under the test data root.
std::string MakeTempFolder(const std::string& prefix = "t");

// Runs fn in a forked child; the child exits with fn's result. Returns the pid.
pid_t RunInChild(const std::function<int()>& fn);
// Waits for a child; its exit code, or 128 + signal number when it was killed.
int WaitChild(pid_t pid);
// The folder of the running test program (where the build puts every deliverable).
std::string ProgramFolder();

}  // namespace nox_test
