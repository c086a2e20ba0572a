// A service backend and a wait clock for tests: services follow a script on
// a clock that moves only when a wait sleeps on it, so waits of any length
// take no time.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ServiceControl.h"
#include "Text.h"

namespace plat::testing {

class TestClock final : public IWaitClock {
public:
    DWORD Ticks() override { return now; }
    void Sleep(DWORD ms) override {
        sleeps.push_back(ms);
        now += ms;
    }
    DWORD now = 100000;
    std::vector<DWORD> sleeps;  // every sleep, in order
};

struct ScriptedService {
    DWORD state = SERVICE_STOPPED;
    DWORD waitHint = 0;
    // After a start or a stop the service is pending this long on the clock,
    // then reaches the wanted state (kNever: it stays pending).
    DWORD pendingMs = 0;
    // While pending, the check point grows by one every growEveryMs (0: frozen).
    DWORD growEveryMs = 0;
    DWORD startError = 0;    // what a start answers instead of starting
    DWORD controlError = 0;  // what a stop answers instead of stopping
    int starts = 0, stops = 0;
    // Kept by the backend.
    DWORD wanted = SERVICE_STOPPED;
    DWORD since = 0;
    static constexpr DWORD kNever = 0xFFFFFFFFu;
};

class ScriptedServices final : public IServiceBackend {
public:
    explicit ScriptedServices(TestClock& clock) : clock_(clock) {}
    ScriptedService& Add(const std::wstring& name, ScriptedService s = {}) { return services_[ToUpper(name)] = s; }
    ScriptedService* Find(const std::wstring& name) {
        auto it = services_.find(ToUpper(name));
        return it == services_.end() ? nullptr : &it->second;
    }

    DWORD Exists(const std::wstring& name) override { return Find(name) ? 0 : ERROR_SERVICE_DOES_NOT_EXIST; }
    DWORD Query(const std::wstring& name, SERVICE_STATUS* status) override {
        ScriptedService* s = Find(name);
        if (!s) return ERROR_SERVICE_DOES_NOT_EXIST;
        *status = SERVICE_STATUS{};
        status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status->dwWaitHint = s->waitHint;
        if (s->state == SERVICE_START_PENDING || s->state == SERVICE_STOP_PENDING) {
            const DWORD elapsed = clock_.now - s->since;
            if (s->pendingMs != ScriptedService::kNever && elapsed >= s->pendingMs) {
                s->state = s->wanted;
            } else if (s->growEveryMs) {
                status->dwCheckPoint = 1 + elapsed / s->growEveryMs;
            } else {
                status->dwCheckPoint = 1;
            }
        }
        status->dwCurrentState = s->state;
        return 0;
    }
    DWORD Start(const std::wstring& name) override {
        ScriptedService* s = Find(name);
        if (!s) return ERROR_SERVICE_DOES_NOT_EXIST;
        ++s->starts;
        if (s->startError) return s->startError;
        if (s->state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
        Move(*s, SERVICE_START_PENDING, SERVICE_RUNNING);
        return 0;
    }
    DWORD Control(const std::wstring& name, DWORD control, SERVICE_STATUS* status) override {
        ScriptedService* s = Find(name);
        if (!s) return ERROR_SERVICE_DOES_NOT_EXIST;
        if (control == SERVICE_CONTROL_STOP) {
            ++s->stops;
            if (s->controlError) return s->controlError;
            if (s->state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
            if (s->state != SERVICE_STOP_PENDING) Move(*s, SERVICE_STOP_PENDING, SERVICE_STOPPED);
        }
        return Query(name, status);
    }

private:
    void Move(ScriptedService& s, DWORD pending, DWORD wanted) {
        s.wanted = wanted;
        s.since = clock_.now;
        s.state = s.pendingMs == 0 ? wanted : pending;
    }
    TestClock& clock_;
    std::map<std::wstring, ScriptedService> services_;
};

// Installs a backend and a clock for the test's scope.
class ScopedServices {
public:
    ScopedServices() : backend(clock), prevBackend_(SetServices(&backend)), prevClock_(SetWaitClock(&clock)) {}
    ~ScopedServices() {
        SetServices(prevBackend_);
        SetWaitClock(prevClock_);
    }
    TestClock clock;
    ScriptedServices backend;

private:
    IServiceBackend* prevBackend_;
    IWaitClock* prevClock_;
};

}  // namespace plat::testing
