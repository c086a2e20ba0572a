// NoxLogMonitor: shows the log lines of running engine processes as they are
// written. It announces itself, asks each named process for its ring, and
// prints every new record as a log line.
//
//   NoxLogMonitor [--lines N] [--seconds S] PROCESS...
//
// PROCESS is an executable's file name (any case). It stops after N lines,
// after S seconds, or when interrupted. Before the first record it prints
// "# monitoring" on a line of its own, so a caller knows it is ready.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "KernelObjects.h"
#include "SMOutput.h"
#include "Text.h"
#include "Time.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

struct Watched {
    std::wstring name;
    std::unique_ptr<plat::NamedEvent> event;
    std::unique_ptr<CLogShareMemory> ring;
};

int Usage() {
    std::fprintf(stderr, "usage: NoxLogMonitor [--lines N] [--seconds S] PROCESS...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long maxLines = -1;
    double seconds = -1;
    std::vector<std::wstring> names;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lines") == 0 && i + 1 < argc) {
            maxLines = std::strtol(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::strtod(argv[++i], nullptr);
        } else if (argv[i][0] == '-') {
            return Usage();
        } else {
            names.push_back(plat::FromUtf8(argv[i]));
        }
    }
    if (names.empty()) return Usage();
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    // The breakpoint table exists while the monitor runs; this monitor sets none.
    std::unique_ptr<plat::NamedEvent> bpEvent;
    std::unique_ptr<plat::NamedMutex> bpMutex;
    std::unique_ptr<plat::FileMapping> bpTable;
    plat::NamedEvent::Create(kBreakpointEvent, false, false, &bpEvent);
    plat::NamedMutex::Create(kBreakpointMutex, false, &bpMutex);
    plat::FileMapping::Create(kBreakpointMapping, kBreakpointTableSize, &bpTable);

    std::vector<Watched> watched;
    for (const auto& n : names) {
        Watched w;
        w.name = n;
        if (plat::NamedEvent::Create(kRingEventPrefix + RingObjectName(n), false, false, &w.event) != ERROR_SUCCESS) {
            std::fprintf(stderr, "cannot create the ring event of %s\n", plat::ToUtf8(n).c_str());
            return 1;
        }
        w.ring = std::make_unique<CLogShareMemory>(n);
        watched.push_back(std::move(w));
    }
    std::unique_ptr<plat::NamedEvent> present;
    if (plat::NamedEvent::Create(kMonitorPresentEvent, true, true, &present) != ERROR_SUCCESS) {
        std::fprintf(stderr, "cannot announce the monitor\n");
        return 1;
    }
    std::printf("# monitoring\n");
    std::fflush(stdout);

    const ULONGLONG start = GetTickCount64();
    long printed = 0;
    while (!g_stop) {
        if (seconds >= 0 && GetTickCount64() - start > static_cast<ULONGLONG>(seconds * 1000)) break;
        bool any = false;
        for (auto& w : watched) {
            if (!w.ring->IsOpen()) w.ring->Open();
            std::list<CLogMessage*> messages;
            if (w.ring->ReadNew(messages)) {
                for (CLogMessage* m : messages) {
                    std::printf("%s %s\n", plat::ToUtf8(m->GetProcessName()).c_str(),
                                plat::ToUtf8(m->FormatLine()).c_str());
                    m->Release();
                    ++printed;
                    any = true;
                }
                std::fflush(stdout);
            }
        }
        if (maxLines >= 0 && printed >= maxLines) break;
        if (!any) {
            // Wake on the first ring that signals, or look again shortly.
            watched.front().event->Wait(watched.size() == 1 ? 200 : 20);
        }
    }
    return 0;
}
