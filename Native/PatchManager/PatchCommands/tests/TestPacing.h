// The download's waits as the update core's tests set them: this program
// defines the downloader's pacing hook (Download/DownloadPacing.h), which
// shortens the pause between attempts and the time-out of one attempt to
// what the running case asked for. 0 keeps the product's value; both start
// at 0. Not thread-safe: set between cases, not while a download runs.
#pragma once

#include "WinTypes.h"

namespace patch_test {

void SetDownloadPacing(DWORD retryPauseMs, DWORD timeOutPerTryMs = 0);

}  // namespace patch_test
