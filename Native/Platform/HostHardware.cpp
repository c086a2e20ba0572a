/*
 * Gathers memory size and processor counts from text files below two folders, which tests can
 * redirect. The memory total comes from a scan of meminfo; the list of online processors gives the
 * logical count and also decides which topology files are read to count packages. A source that
 * cannot be read leaves its count at zero.
 */
#include "HostHardware.h"

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "Errors.h"
#include "SysfsFiles.h"

#pragma GCC visibility pop

namespace plat {

namespace {

// Guards both folder strings; the readers return copies, so no file is read under the lock.
std::mutex g_rootsLock;
std::string g_procFolder, g_cpuFolder;

std::string ProcFolder() {
    std::lock_guard<std::mutex> g(g_rootsLock);
    return g_procFolder.empty() ? "/proc" : g_procFolder;
}
std::string CpuFolder() {
    std::lock_guard<std::mutex> g(g_rootsLock);
    return g_cpuFolder.empty() ? "/sys/devices/system/cpu" : g_cpuFolder;
}

uint64_t MemTotal() {
    std::ifstream in(ProcFolder() + "/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key, unit;
        uint64_t value = 0;
        // The value is scaled when the unit is "kB", which means 1024 bytes here: "MemTotal: 16384
        // kB" gives 16777216.
        if (fields >> key >> value && key == "MemTotal:") {
            fields >> unit;
            return unit == "kB" ? value * 1024 : value;
        }
    }
    return 0;
}

// "0-3,6,8-9" -> the numbers it lists.
std::set<unsigned> CpuList(const std::string& text) {
    std::set<unsigned> cpus;
    std::istringstream in(text);
    std::string range;
    while (std::getline(in, range, ',')) {
        unsigned first = 0, last = 0;
        // The count of converted numbers tells the forms apart: "0-3" gives 2, and "6" gives 1 and
        // is treated as the range 6-6.
        const int n = std::sscanf(range.c_str(), "%u-%u", &first, &last);
        if (n == 1) last = first;
        // Skips unreadable, reversed and very wide ranges but keeps the rest of the list; the
        // width limit bounds the loop below.
        if (n < 1 || last < first || last - first > 65536) continue;
        for (unsigned c = first; c <= last; ++c) cpus.insert(c);
    }
    return cpus;
}

}  // namespace

DWORD GetHostHardware(HostHardware* facts) {
    if (!facts) return ERROR_INVALID_PARAMETER;
    *facts = HostHardware();
    facts->totalPhysicalMemory = MemTotal();
    const std::string cpu = CpuFolder();
    std::string online;
    const std::set<unsigned> cpus = sysfs::ReadLine(cpu + "/online", &online) ? CpuList(online) : std::set<unsigned>();
    facts->logicalProcessors = static_cast<DWORD>(cpus.size());
    // Processors of one package report the same id, so the set's size is the number of packages.
    std::set<std::string> packages;
    for (unsigned c : cpus) {
        std::string package;
        if (sysfs::ReadLine(cpu + "/cpu" + std::to_string(c) + "/topology/physical_package_id", &package))
            packages.insert(package);
    }
    // Processors without a readable package id still sit in at least one package.
    facts->processorPackages = static_cast<DWORD>(packages.empty() && !cpus.empty() ? 1 : packages.size());
    // One readable source is enough for success; the other's fields then stay 0.
    return facts->totalPhysicalMemory == 0 && cpus.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

void SetHostHardwareRootsForTesting(const std::string& procFolder, const std::string& cpuFolder) {
    std::lock_guard<std::mutex> g(g_rootsLock);
    g_procFolder = procFolder;
    g_cpuFolder = cpuFolder;
}

}  // namespace plat
