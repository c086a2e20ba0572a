// The user's answer before a scheduled download: the event the update
// manager process sets when the user replied, and how long the plug-in waits.
#pragma once

#include "WinTypes.h"

namespace plugin {

inline constexpr const wchar_t* kUiResponseEventName = L"Vantor UI Response Event";
// How long the plug-in waits for the answer.
inline constexpr DWORD kUiResponseWaitMs = 300000;

}  // namespace plugin

extern "C" {
// A test program that cannot wait that long defines this (the plug-ins' rule
// tests do) and may shorten *waitMs; no program of the product defines it, so
// in the plug-ins the reference stays null.
__attribute__((weak)) void NoxUiResponseWait(DWORD* waitMs);
}
