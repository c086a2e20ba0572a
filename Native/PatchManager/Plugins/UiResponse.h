// The user's answer before a scheduled download: the event the update
// manager process sets when the user replied, and how long the plug-in waits.
#pragma once

#include "WinTypes.h"

namespace plugin {

inline constexpr const wchar_t* kUiResponseEventName = L"Vantor UI Response Event";
// 300000 ms; tests shorten it.
extern DWORD g_uiResponseWaitMs;

}  // namespace plugin
