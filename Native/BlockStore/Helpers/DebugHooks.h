// The optional outside hook library. When BlockStore is loaded it looks for
// "libDebugHooks.so" beside itself (never on a search path) and its export
// "QxDebug", a function that takes one 32-bit hook number. A library without
// "QxDebug" is unloaded again at once. The merge calls the hook at fixed
// points; without it nothing is called.
#pragma once

#include <string>

#include "WinTypes.h"

using PFN_DEBUG_HOOK = void (*)(DWORD point);

// The hook found at load, or null.
PFN_DEBUG_HOOK GetDebugHook();
// Tests: replaces the hook (null removes it); returns the previous one.
PFN_DEBUG_HOOK SetDebugHook(PFN_DEBUG_HOOK hook);
// Calls the hook with point when there is one.
void CallDebugHook(DWORD point);
// Unbinds the hook library, then binds the one at path (absolute): true when
// it loads and has "QxDebug"; a library without it is unloaded again and no
// hook is kept. Runs at load with the file beside the library; tests call it.
bool BindDebugHooks(const std::wstring& path);
// Drops the hook and unloads its library (also done when BlockStore unloads).
void UnbindDebugHooks();
