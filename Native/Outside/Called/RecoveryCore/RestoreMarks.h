// The marks a restore leaves on the system it restored: restored by a
// bare-metal recovery, and restored from a virtual machine onto a physical
// one. The recovery media write them as files of the "RecoveryCore" folder of
// the data root, "RestoredByBmr" and "RestoredByV2p"; only their presence
// counts. The engine asks about both after the first start of a restored
// system and clears the second once it has acted on it.
#pragma once

#include "WinTypes.h"

extern "C" {

// Nonzero when the system was restored by a bare-metal recovery.
DWORD IsRestoredByBmr();
// Nonzero when the system was restored from a virtual machine onto a physical one.
DWORD IsRestoredByV2p();
// Removes the virtual-to-physical mark: 0 (also when there was none), or the
// files layer's error.
DWORD ClearV2pRestoredMark();

}  // extern "C"
