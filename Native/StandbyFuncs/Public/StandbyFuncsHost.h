// The standby machine functions (libStandbyFuncs.so): facts about the host
// machine, read through the management instrumentation ("root\cimv2").
#pragma once

#include <cstdint>

#include "WinTypes.h"

// What this header declares is the library's boundary: exported.
#pragma GCC visibility push(default)

extern "C" {

// Whether the hypervisor server role is installed.
bool IsHyperVRole();
// The processor architecture code of the system information (9: AMD64).
uint16_t GetHostCPUArchitecture();
// The total physical memory in bytes; always 0.
DWORD GetHostPhysicalMemory(uint64_t* bytes);
// The number of logical processors; 0, or 1168 when the computer system is
// not found (the output is left as it was).
DWORD GetHostProcessorCount(uint32_t* count);

}  // extern "C"

#pragma GCC visibility pop
