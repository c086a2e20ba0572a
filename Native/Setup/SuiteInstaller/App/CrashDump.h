// The installer's crash report: a fatal signal writes
// "<program>-YYYY-MM-DD-hh-mm-ss-mmm.dmp" (local time) beside the program, a
// text report of the signal, its address, the faulting thread's call stack
// and the loaded modules (no memory contents), then the process ends by that
// signal as it would have.
#pragma once

#include <string>

// Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT; the
// report is named after programPath (a host path).
void InstallCrashDump(const std::string& programPath);

// The report's file name for a time: programPath and the local date and time
// to the millisecond.
std::string CrashDumpName(const std::string& programPath, long long unixSeconds, int milliseconds);
