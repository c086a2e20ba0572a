// The optional outside hook library. When BlockStore is loaded it looks for
// "libDebugHooks.so" beside itself (never on a search path) and keeps its one
// export, "DebugHook", a function that takes one 32-bit number. The merge
// calls it at fixed points; without the library nothing is called.
#pragma once

#include "WinTypes.h"

using PFN_DEBUG_HOOK = void (*)(DWORD point);

// The hook found at load, or null.
PFN_DEBUG_HOOK GetDebugHook();
// Tests: replaces the hook (null removes it); returns the previous one.
PFN_DEBUG_HOOK SetDebugHook(PFN_DEBUG_HOOK hook);
// Calls the hook with point when there is one.
void CallDebugHook(DWORD point);
