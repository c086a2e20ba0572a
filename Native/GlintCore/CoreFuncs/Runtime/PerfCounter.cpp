#include "Runtime/PerfCounter.h"

#include <chrono>
#include <new>

#include "CoreFuncsMain.h"
#include "PerfData.h"
#include "Process.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr DWORD kNoProcessId = 0xFFFFFFFFu;

int32_t Clamp99(int32_t value) { return value < 0 ? 0 : (value > 99 ? 99 : value); }

// value * scale / whole, rounded, in 64 bits (ticks can be large).
int64_t Scaled(uint64_t value, uint64_t scale, uint64_t whole) {
    if (whole == 0) return 0;
    const unsigned __int128 v = static_cast<unsigned __int128>(value) * scale + whole / 2;
    return static_cast<int64_t>(v / whole);
}

uint64_t Delta(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

int64_t Rate(uint64_t bytes, uint64_t ms) { return ms ? Scaled(bytes, 1000, ms) : 0; }

// The program's own instance name: its file name, cut at its last ".".
std::wstring OwnInstanceName() {
    std::wstring name = plat::GetProcessName();
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos && dot > 0) name.resize(dot);
    return name;
}

}  // namespace

PerfLoads ComputePerfLoads(int32_t totalPercent, int32_t idlePercent, int32_t processPercent) {
    int32_t processors = (totalPercent + 99) / 100;
    if (processors < 1) processors = 1;
    int32_t busy = totalPercent - idlePercent;
    if (busy < 0) busy = 0;
    // The engine once took these modulo 100, so that a fully used machine read
    // as idle; the field's range is kept by capping instead.
    return PerfLoads{Clamp99(processPercent / processors), Clamp99(busy / processors)};
}

CPerfCounter::CPerfCounter(const std::wstring& processName, DWORD intervalMs, DWORD processId)
    : m_processName(processName), m_processId(processId), m_intervalMs(intervalMs) {}

CPerfCounter::~CPerfCounter() {
    if (m_worker.joinable()) Stop();
}

DWORD CPerfCounter::Start() {
    if (m_worker.joinable()) return 0;
    plat::CpuTimes probe;
    if (!plat::ReadCpuTimes(&probe)) {
        CfLog().Log(kLogError, 6, L"%s: No performance data on this host", L"IPerfCounter::Start");
        return 6;
    }
    {
        std::lock_guard<std::mutex> g(m_stopLock);
        m_stop = false;
    }
    Publish(PERF_COUNTER_VALUES{});
    try {
        const DWORD pid = ResolveProcess(0);
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_current = pid;
        }
        m_worker = std::thread(&CPerfCounter::Worker, this);
    } catch (...) {
        return 5;
    }
    return 0;
}

DWORD CPerfCounter::Stop() {
    if (!m_worker.joinable()) return 3;
    {
        std::lock_guard<std::mutex> g(m_stopLock);
        m_stop = true;
    }
    m_stopEvent.notify_all();
    m_worker.join();
    Publish(PERF_COUNTER_VALUES{});
    return 0;
}

DWORD CPerfCounter::GetValues(PERF_COUNTER_VALUES* out) {
    if (!out) return 1;
    std::lock_guard<std::mutex> g(m_lock);
    *out = m_values;
    return 0;
}

void CPerfCounter::Release() {
    Stop();
    delete this;
}

DWORD CPerfCounter::CurrentProcessId() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_current;
}

void CPerfCounter::Publish(const PERF_COUNTER_VALUES& values) {
    std::lock_guard<std::mutex> g(m_lock);
    m_values = values;
}

DWORD CPerfCounter::ResolveProcess(DWORD current) const {
    const std::wstring name = m_processName.empty() ? OwnInstanceName() : m_processName;
    if (name.empty()) return 0;
    auto named = [&](DWORD pid) { return pid != 0 && plat::EqualsNoCase(plat::GetProcessInstanceName(pid), name); };
    // Following one process among several of the same name: its id tells it apart.
    if (m_processId != kNoProcessId && named(m_processId)) return m_processId;
    if (named(current)) return current;
    // The current program, and a name that is its own, stand for this process.
    if (m_processName.empty() || named(GetCurrentProcessId())) return GetCurrentProcessId();
    const std::vector<DWORD> ids = plat::FindProcessesByInstanceName(name);
    return ids.empty() ? 0 : ids.front();
}

void CPerfCounter::Worker() {
    try {
        DWORD pid = CurrentProcessId();
        plat::CpuTimes cpu0;
        plat::ProcessCounters proc0;
        plat::DiskCounters disk0;
        plat::ReadCpuTimes(&cpu0);
        bool haveProc = pid != 0 && plat::ReadProcessCounters(pid, &proc0);
        bool haveDisk = plat::ReadDiskCounters(&disk0);
        uint64_t tick0 = GetTickCount64();
        for (bool last = false; !last;) {
            {
                std::unique_lock<std::mutex> g(m_stopLock);
                last = m_stopEvent.wait_for(g, std::chrono::milliseconds(m_intervalMs), [this] { return m_stop; });
            }
            const DWORD now = ResolveProcess(pid);
            plat::CpuTimes cpu1;
            plat::ProcessCounters proc1;
            plat::DiskCounters disk1;
            const bool haveCpu = plat::ReadCpuTimes(&cpu1);
            const bool procNow = now != 0 && plat::ReadProcessCounters(now, &proc1);
            const bool diskNow = plat::ReadDiskCounters(&disk1);
            const uint64_t tick1 = GetTickCount64();
            const uint64_t ms = Delta(tick1, tick0);

            PERF_COUNTER_VALUES v{};
            // A process that changed since the last sample has no interval yet.
            const bool procInterval = procNow && haveProc && now == pid;
            if (haveCpu) {
                const uint64_t total = Delta(cpu1.total, cpu0.total);
                const uint64_t perCpu = 100ull * cpu1.processors;
                const auto totalPercent = static_cast<int32_t>(perCpu);
                const auto idlePercent = static_cast<int32_t>(Scaled(Delta(cpu1.idle, cpu0.idle), perCpu, total));
                const auto procPercent = static_cast<int32_t>(
                    procInterval ? Scaled(Delta(proc1.cpuTicks, proc0.cpuTicks), perCpu, total) : 0);
                if (total) {
                    const PerfLoads loads = ComputePerfLoads(totalPercent, idlePercent, procPercent);
                    v.ProcessCpu = loads.process;
                    v.MachineCpu = loads.machine;
                }
                cpu0 = cpu1;
            }
            if (procInterval) {
                v.ProcessReadRate = Rate(Delta(proc1.readBytes, proc0.readBytes), ms);
                v.ProcessWriteRate = Rate(Delta(proc1.writeBytes, proc0.writeBytes), ms);
            }
            if (diskNow && haveDisk) {
                v.MachineReadRate = Rate(Delta(disk1.readBytes, disk0.readBytes), ms);
                v.MachineWriteRate = Rate(Delta(disk1.writeBytes, disk0.writeBytes), ms);
            }
            Publish(v);
            pid = now;
            proc0 = proc1;
            haveProc = procNow;
            disk0 = disk1;
            haveDisk = diskNow;
            tick0 = tick1;
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_current = pid;
            }
        }
    } catch (...) {
        // Out of memory while reading /proc: the sampler ends with its last values.
    }
}

extern "C" IPerfCounter* GetPerfCounterInstance(const wchar_t* processName, DWORD intervalMs, DWORD processId) {
    return plat::GuardExport(kCoreFuncsExports, static_cast<IPerfCounter*>(nullptr), [&]() -> IPerfCounter* {
        try {
            return new CPerfCounter(processName ? std::wstring(processName) : std::wstring(), intervalMs, processId);
        } catch (...) {
            return nullptr;
        }
    });
}
