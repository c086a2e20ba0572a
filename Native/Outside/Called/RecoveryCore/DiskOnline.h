// Disk onlining: every disk of the host that the kernel holds offline is
// brought back into use (DiskStates.h). It takes no arguments: its callers
// want every offline disk back, and which disks are offline is the host's to
// say.
#pragma once

#include "WinTypes.h"

extern "C" {

// Ordinal 8003. Tries every disk whose SCSI state is "offline", in
// disk-number order, also after one failed: 0 when each came back (also when
// none was offline), else the code of the first that did not
// (ERROR_ACCESS_DENIED without the right to change a disk's state, the host's
// error otherwise). Disks in any other state are left alone.
DWORD RcOnlineDisks();

}  // extern "C"

// For callers that bind it by name.
using PFN_RcOnlineDisks = decltype(&RcOnlineDisks);
