// The update core library's process state as the host sets it up before any
// plug-in runs: the three exported critical sections.
#pragma once

#include "CriticalSection.h"
#include "PatchCommandsGlobals.h"

namespace plugin_test {

inline void InitialiseHostLocks() {
    InitializeCriticalSection(&g_CriticalSection);
    InitializeCriticalSection(&g_ErrorHandleCrticalSection);
    InitializeCriticalSection(&g_CallBackCriticalSection);
}

}  // namespace plugin_test
