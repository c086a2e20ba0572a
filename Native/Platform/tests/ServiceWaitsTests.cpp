// A service stopped or started and followed to its end, on a scripted clock.
#include <gtest/gtest.h>

#include "ScriptedServices.h"
#include "ServiceControl.h"

namespace {

using plat::testing::ScopedServices;
using plat::testing::ScriptedService;

// One case of a table: the service as it stands (none when not installed),
// what the call answers, and the service, the stop controls and the clock
// afterwards.
struct Case {
    const char* what;
    bool exists;
    ScriptedService service;
    DWORD rc;
    DWORD state;
    DWORD slept;
    int stops = 0;
};

ScriptedService InState(DWORD state, DWORD pendingMs = 0) {
    ScriptedService s;
    s.state = state;
    s.pendingMs = pendingMs;
    return s;
}

TEST(StopServiceAndWait, Table) {
    ScriptedService stopping = InState(SERVICE_STOP_PENDING, 4000);
    stopping.wanted = SERVICE_STOPPED;
    stopping.since = plat::testing::TestClock{}.now;  // asked to stop as the test begins
    ScriptedService refuses = InState(SERVICE_RUNNING);
    refuses.controlError = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    const Case cases[] = {
        {"not installed", false, {}, 0, 0, 0, 0},
        {"stopped already", true, InState(SERVICE_STOPPED), 0, SERVICE_STOPPED, 0, 0},
        {"stops at once", true, InState(SERVICE_RUNNING), 0, SERVICE_STOPPED, 0, 1},
        {"stops in 5 s", true, InState(SERVICE_RUNNING, 5000), 0, SERVICE_STOPPED, 5000, 1},
        {"stopping already: waited for, not asked again", true, stopping, 0, SERVICE_STOPPED, 4000, 0},
        {"never stops: the time-out, not a success", true, InState(SERVICE_RUNNING, ScriptedService::kNever),
         ERROR_SERVICE_REQUEST_TIMEOUT, SERVICE_STOP_PENDING, 32000, 1},
        {"the stop refused", true, refuses, ERROR_SERVICE_CANNOT_ACCEPT_CTRL, SERVICE_RUNNING, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedServices services;
        if (c.exists) services.backend.Add(L"NoxWaitSvc", c.service);
        const DWORD start = services.clock.now;
        EXPECT_EQ(c.rc, plat::StopServiceAndWait(L"NoxWaitSvc", 32000));
        EXPECT_EQ(c.slept, services.clock.now - start);
        if (!c.exists) continue;
        EXPECT_EQ(c.state, plat::ServiceStateOf(nullptr, L"NoxWaitSvc"));
        EXPECT_EQ(c.stops, services.backend.Find(L"NoxWaitSvc")->stops);
    }
}

TEST(StartServiceAndWait, Table) {
    ScriptedService growing = InState(SERVICE_STOPPED, 6000);
    growing.waitHint = 2000;
    growing.growEveryMs = 1000;
    ScriptedService frozen = InState(SERVICE_STOPPED, ScriptedService::kNever);
    frozen.waitHint = 3000;
    ScriptedService disabled = InState(SERVICE_STOPPED);
    disabled.startError = ERROR_SERVICE_DISABLED;
    const Case cases[] = {
        {"not installed", false, {}, ERROR_SERVICE_DOES_NOT_EXIST, 0, 0},
        {"runs at once", true, InState(SERVICE_STOPPED), 0, SERVICE_RUNNING, 0},
        {"running already", true, InState(SERVICE_RUNNING), 0, SERVICE_RUNNING, 0},
        {"followed while its check point grows", true, growing, 0, SERVICE_RUNNING, 6000},
        {"a frozen check point ends the wait, still starting", true, frozen, 0, SERVICE_START_PENDING, 3000},
        {"disabled: the caller is told", true, disabled, ERROR_SERVICE_DISABLED, SERVICE_STOPPED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedServices services;
        if (c.exists) services.backend.Add(L"NoxWaitSvc", c.service);
        const DWORD start = services.clock.now;
        EXPECT_EQ(c.rc, plat::StartServiceAndWait(L"NoxWaitSvc"));
        EXPECT_EQ(c.slept, services.clock.now - start);
        if (!c.exists) continue;
        EXPECT_EQ(c.state, plat::ServiceStateOf(nullptr, L"NoxWaitSvc"));
    }
}

TEST(StartServiceAndWait, AServiceThatStopsAgainIsNoSuccess) {
    // A backend whose service falls back to stopped while it starts.
    ScopedServices services;
    ScriptedService s = InState(SERVICE_STOPPED, 2000);
    s.waitHint = 1000;
    s.growEveryMs = 500;
    services.backend.Add(L"NoxWaitSvc", s);
    struct Falls : plat::IServiceBackend {
        explicit Falls(plat::IServiceBackend& inner) : inner_(inner) {}
        DWORD Exists(const std::wstring& n) override { return inner_.Exists(n); }
        DWORD Query(const std::wstring& n, SERVICE_STATUS* st) override {
            const DWORD rc = inner_.Query(n, st);
            if (!rc && st->dwCurrentState == SERVICE_RUNNING) st->dwCurrentState = SERVICE_STOPPED;
            return rc;
        }
        DWORD Start(const std::wstring& n) override { return inner_.Start(n); }
        DWORD Control(const std::wstring& n, DWORD c, SERVICE_STATUS* st) override { return inner_.Control(n, c, st); }
        plat::IServiceBackend& inner_;
    } falls(services.backend);
    plat::IServiceBackend* before = plat::SetServices(&falls);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), plat::StartServiceAndWait(L"NoxWaitSvc"));
    plat::SetServices(before);
}

}  // namespace
