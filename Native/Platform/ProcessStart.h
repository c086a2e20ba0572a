// Starting programs: an absolute program path and an argument vector, never a
// shell, so no argument is ever re-read as a command. A secret for the child
// (a password) goes through its standard input, a private socket that only
// the child holds, and never through its command line, which every process of
// the machine can read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Handle.h"
#include "WinTypes.h"

namespace plat {

struct ProcessStart {
    std::wstring program;            // a Windows or absolute host path, mapped by the files layer
    std::vector<std::wstring> args;  // argv[1..]; argv[0] is the program path
    bool feedStdin = false;          // give the child stdinBytes as its standard input
    std::string stdinBytes;          // written once, then the channel is closed (EOF)
    std::wstring currentFolder;      // the child's current folder (mapped by the files layer); empty: the caller's
    std::wstring outputFile;         // StartProcess: the child's standard output and error are appended to this file
                                     // (created 0600 when missing; mapped by the files layer); empty: inherited
    HANDLE userToken = nullptr;      // a logon token (Token.h): the child runs wholly as its user with its enabled
                                     // privileges (CreateProcessAsUser); null: as this process, whoever the calling
                                     // thread impersonates (CreateProcess)
};

// Starts the program with the caller's environment and current folder (or
// currentFolder when given). The
// child inherits standard output and error (or writes them to outputFile); its standard input is the private
// channel when feedStdin is set, else the caller's. No other descriptor of the
// caller reaches the child. The caller does not wait for it; a child that is
// not waited for stays a zombie until the caller ends or reaps it. With a user
// token the process must be root to give the child another user; when it is
// not, the child runs as this process (as the token is then only its own
// user or one it may not become).
// 0 and the child's id in *pid (may be null); ERROR_FILE_NOT_FOUND when the
// program is missing, ERROR_ACCESS_DENIED when it cannot be run, else the
// start's error. A child that dies before reading its input does not fail the
// start.
DWORD StartProcess(const ProcessStart& start, DWORD* pid);

// CreateProcessW's role for a command line: the line is split into words by
// the Windows rules (CommandLine.h), the first word is the program (a Windows
// path mapped by the files layer; a program named "x.exe" that does not exist
// is tried as "x", the host's form), the others its arguments; never a shell.
// The child runs in currentFolder (empty: the caller's) with the caller's
// environment and only its standard descriptors. ERROR_FILE_NOT_FOUND for an
// empty line or a missing program; else as StartProcess.
DWORD StartCommandLine(const std::wstring& commandLine, const std::wstring& currentFolder, DWORD* pid);

// Runs the program to its end with its standard output and standard error on
// one pipe, whose bytes collect in *output: at most maxOutput of them are kept,
// the rest is read and dropped so that the child never blocks on a full pipe.
// Waits for the child without a time-out. 0 and the exit code in *exitCode
// (may be null); the start's errors as StartProcess gives them.
DWORD RunCapturingOutput(const ProcessStart& start, std::string* output, DWORD* exitCode, size_t maxOutput = 1u << 20);
// RunCapturingOutput under limits: a child still running after timeLimitMs,
// or whose resident memory grows past memoryLimitBytes (0: no limit, checked
// every few milliseconds), is killed and reaped: ERROR_TIMEOUT or
// ERROR_NOT_ENOUGH_MEMORY, with the output read until then.
struct RunLimits {
    DWORD timeLimitMs = 0;
    uint64_t memoryLimitBytes = 0;
};
DWORD RunCapturingOutputLimited(const ProcessStart& start, const RunLimits& limits, std::string* output,
                                DWORD* exitCode, size_t maxOutput = 1u << 20);
// Reaps a child started here: waits for it and gives its exit code (128 plus
// the signal number when it was killed). ERROR_INVALID_PARAMETER for a
// process that is not our child.
DWORD WaitProcess(DWORD pid, DWORD* exitCode);

}  // namespace plat
