// The purges' changes of the session list (REG_BINARY "SessionList" under
// the product's QxBackupDll key), made through the host services library's
// session-item calls. Kept apart from the purge code because the host
// services' public header and the storage library's image headers each
// declare a record of their own under one name.
#pragma once

#include "WinTypes.h"

// The first item of oldNumber becomes newNumber; later items of oldNumber go.
DWORD UpdatePurgedSessionItem(DWORD oldNumber, DWORD newNumber);
// The items of first..last go.
DWORD DeletePurgedSessionItems(DWORD first, DWORD last);

// Tests: replace the two calls (null restores them).
using PFN_UPDATE_SESSION_ITEM = DWORD (*)(DWORD, DWORD);
void SetSessionListCallsForTesting(PFN_UPDATE_SESSION_ITEM update, PFN_UPDATE_SESSION_ITEM remove);
