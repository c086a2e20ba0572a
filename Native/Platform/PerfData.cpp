#include "PerfData.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "SysfsFiles.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

using sysfs::ReadProcFile;

uint64_t ToU64(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

// The fields of /proc/<pid>/stat after the command name (which may hold
// spaces and parentheses): element 0 is field 3, the state.
bool ReadStatFields(DWORD pid, std::vector<std::string>* fields) {
    std::string text;
    if (!ReadProcFile("/proc/" + std::to_string(pid) + "/stat", &text)) return false;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(text.substr(close + 1));
    fields->clear();
    for (std::string f; in >> f;) fields->push_back(f);
    return fields->size() >= 20;
}

uint64_t StartTime(DWORD pid) {
    std::vector<std::string> f;
    return ReadStatFields(pid, &f) ? ToU64(f[19]) : UINT64_MAX;
}

}  // namespace

bool ReadCpuTimes(CpuTimes* out) {
    std::string text;
    if (!out || !ReadProcFile("/proc/stat", &text)) return false;
    std::istringstream in(text);
    CpuTimes t;
    bool haveTotal = false;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 3, "cpu") != 0) continue;
        if (line.size() > 3 && line[3] >= '0' && line[3] <= '9') {
            ++t.processors;
            continue;
        }
        std::istringstream fields(line.substr(3));
        uint64_t v[8] = {};
        for (uint64_t& x : v) fields >> x;
        // user nice system idle iowait irq softirq steal (guest time is inside user)
        for (uint64_t x : v) t.total += x;
        t.idle = v[3] + v[4];
        haveTotal = true;
    }
    if (!haveTotal) return false;
    if (t.processors == 0) t.processors = 1;
    *out = t;
    return true;
}

bool ReadProcessCounters(DWORD processId, ProcessCounters* out) {
    std::vector<std::string> f;
    if (!out || !ReadStatFields(processId, &f)) return false;
    ProcessCounters c;
    c.cpuTicks = ToU64(f[11]) + ToU64(f[12]);  // utime, stime
    std::string io;
    // Another user's process keeps its I/O counters to itself; they then read as 0.
    if (ReadProcFile("/proc/" + std::to_string(processId) + "/io", &io)) {
        std::istringstream in(io);
        for (std::string key, value; in >> key >> value;) {
            if (key == "rchar:") c.readBytes = ToU64(value);
            if (key == "wchar:") c.writeBytes = ToU64(value);
        }
    }
    *out = c;
    return true;
}

bool ReadDiskCounters(DiskCounters* out) {
    std::string text;
    if (!out || !ReadProcFile("/proc/diskstats", &text)) return false;
    std::istringstream in(text);
    DiskCounters d;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string major, minor, name;
        uint64_t v[7] = {};
        if (!(fields >> major >> minor >> name)) continue;
        for (uint64_t& x : v) fields >> x;
        std::string sysName = name;
        std::replace(sysName.begin(), sysName.end(), '/', '!');
        // Only whole physical disks have a device behind them in /sys/block.
        if (::access(("/sys/block/" + sysName + "/device").c_str(), F_OK) != 0) continue;
        d.readBytes += v[2] * 512;   // sectors read
        d.writeBytes += v[6] * 512;  // sectors written
    }
    *out = d;
    return true;
}

std::wstring GetProcessInstanceName(DWORD processId) {
    const std::string base = "/proc/" + std::to_string(processId);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
        std::string exe(buf, static_cast<size_t>(n));
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        const size_t slash = exe.rfind('/');
        return FromUtf8(slash == std::string::npos ? exe : exe.substr(slash + 1));
    }
    std::string comm;
    if (!ReadProcFile(base + "/comm", &comm, 256)) return std::wstring();
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    return FromUtf8(comm);
}

std::vector<DWORD> FindProcessesByInstanceName(const std::wstring& name) {
    std::vector<std::pair<uint64_t, DWORD>> found;
    DIR* dir = ::opendir("/proc");
    if (!dir) return {};
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (!end || *end || pid == 0 || pid > 0xFFFFFFFFul) continue;
        if (!EqualsNoCase(GetProcessInstanceName(static_cast<DWORD>(pid)), name)) continue;
        found.emplace_back(StartTime(static_cast<DWORD>(pid)), static_cast<DWORD>(pid));
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    std::vector<DWORD> ids;
    for (const auto& f : found) ids.push_back(f.second);
    return ids;
}

}  // namespace plat
