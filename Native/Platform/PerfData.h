// Performance data of the machine and of its processes, read from /proc: the
// raw, ever-growing counters that a sampler turns into loads and rates by
// taking differences over an interval (the role the Performance Data Helper
// plays on Windows).
//
// Processor time is counted in clock ticks summed over every processor.
// A process's input and output are the bytes its read and write calls moved
// (files, pipes, sockets, devices), as Windows counts a process's "IO Read
// Bytes" and "IO Write Bytes". The machine's are the bytes that reached its
// physical disks: Linux keeps no cheap machine-wide total of every process's
// calls, and the machine-wide rate is asked for as the disk load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

namespace plat {

struct CpuTimes {
    uint64_t total = 0;       // all ticks of all processors
    uint64_t idle = 0;        // ticks spent idle or waiting for I/O
    unsigned processors = 0;  // processors that are counted
};

struct ProcessCounters {
    uint64_t cpuTicks = 0;  // user and system time of the process, all its threads
    uint64_t readBytes = 0;
    uint64_t writeBytes = 0;
};

struct DiskCounters {
    uint64_t readBytes = 0;
    uint64_t writeBytes = 0;
};

// False when /proc/stat cannot be read (no performance data on this host).
bool ReadCpuTimes(CpuTimes* out);
// False when the process does not exist or its counters cannot be read (a
// process of another user needs the right to trace it for its I/O counters).
bool ReadProcessCounters(DWORD processId, ProcessCounters* out);
// The sum over the machine's physical disks (partitions, loop and device-mapper
// devices are left out, so no byte is counted twice). False when /proc/diskstats
// cannot be read.
bool ReadDiskCounters(DiskCounters* out);

// The program name of a process as a counter instance names it: the file name
// of its executable without folder (its short command name when the executable
// cannot be read). Empty when the process does not exist.
std::wstring GetProcessInstanceName(DWORD processId);
// The ids of the processes whose instance name equals name (without case),
// oldest first.
std::vector<DWORD> FindProcessesByInstanceName(const std::wstring& name);

}  // namespace plat
