// The machine's memory and processors, as the management instrumentation
// reports them on Windows (the computer system's total physical memory,
// number of processor packages and of logical processors): read from
// /proc/meminfo and the CPU topology in sysfs.
#pragma once

#include <cstdint>
#include <string>

#include "WinTypes.h"

namespace plat {

struct HostHardware {
    uint64_t totalPhysicalMemory = 0;  // bytes; 0 when unknown
    DWORD processorPackages = 0;       // physical processors (sockets); 0 when unknown
    DWORD logicalProcessors = 0;       // online logical processors; 0 when unknown
};

// Reads the facts; ERROR_FILE_NOT_FOUND when neither memory nor processors can be read.
DWORD GetHostHardware(HostHardware* facts);

// Tests: reads "meminfo" from procFolder and the processors below cpuFolder
// (empty strings restore /proc and /sys/devices/system/cpu).
void SetHostHardwareRootsForTesting(const std::string& procFolder, const std::string& cpuFolder);

}  // namespace plat
