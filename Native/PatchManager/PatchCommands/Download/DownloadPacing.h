// The download's two waits: the pause between attempts (10 s) and the time
// one attempt may take ([DOWNLOADCONFIG] TimeOutForEachTry).
//
// A test program that cannot wait that long defines NoxDownloadPacing (the
// update core's tests do, in their own support code). No program of the
// product defines it: the reference then stays null and the values above hold.
#pragma once

#include "WinTypes.h"

extern "C" {
// Called at the start of each download with the pause and the time-out it is
// about to use, in milliseconds; it may change either.
__attribute__((weak, visibility("default"))) void NoxDownloadPacing(DWORD* retryPauseMs, DWORD* timeOutPerTryMs);
}
