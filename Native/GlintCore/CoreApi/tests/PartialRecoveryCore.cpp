// A RecoveryCore that lacks disk onlining: only the restore marks' questions.
#include "WinTypes.h"

extern "C" __attribute__((visibility("default"))) DWORD IsRestoredByBmr() { return 0; }
extern "C" __attribute__((visibility("default"))) DWORD IsRestoredByV2p() { return 0; }
