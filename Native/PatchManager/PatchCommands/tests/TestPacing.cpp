/*
 * Keeps the waits a test asks for and hands them to the downloader through its hook, which
 * replaces a value only where a nonzero one was set.
 */
#include "TestPacing.h"

#include <atomic>

#include "Download/DownloadPacing.h"

namespace {

std::atomic<DWORD> g_retryPauseMs{0};
std::atomic<DWORD> g_timeOutPerTryMs{0};

}  // namespace

namespace patch_test {

void SetDownloadPacing(DWORD retryPauseMs, DWORD timeOutPerTryMs) {
    g_retryPauseMs = retryPauseMs;
    g_timeOutPerTryMs = timeOutPerTryMs;
}

}  // namespace patch_test

extern "C" void NoxDownloadPacing(DWORD* retryPauseMs, DWORD* timeOutPerTryMs) {
    if (const DWORD pause = g_retryPauseMs.load()) *retryPauseMs = pause;
    if (const DWORD timeOut = g_timeOutPerTryMs.load()) *timeOutPerTryMs = timeOut;
}
