// The scheduler: its thread sets a waitable timer of the process's own (an
// unnamed one: nothing outside the process can stop or reset it) first dueMs
// after the start, then every periodMs, and waits alertably, so that each
// expiry runs the tick on it; each tick asks the products manager whether a
// scheduled check is due and posts its request to the app-manager thread.
#pragma once

#include <ctime>
#include <mutex>
#include <thread>

#include "WinTypes.h"

class CProductsManager;
namespace plat {
class WaitableTimer;
}

class CKROScheduler {
public:
    explicit CKROScheduler(CProductsManager* products) : products_(products) {}
    CKROScheduler(const CKROScheduler&) = delete;
    CKROScheduler& operator=(const CKROScheduler&) = delete;
    // Stops the timer thread.
    virtual ~CKROScheduler();

    // 25 ready, 26 without the settings file.
    int Init();
    // 1 when the timer thread runs.
    int Start(DWORD dueMs = 10000, DWORD periodMs = 600000);
    void Stop();
    // One tick (the timer's routine).
    void SchedulerTick();

private:
    void TimerThread(DWORD dueMs, DWORD periodMs);

    CProductsManager* products_;
    std::thread thread_;
    std::mutex lock_;  // the running flag and the timer while it waits
    bool running_ = false;
    plat::WaitableTimer* timer_ = nullptr;  // owned by the timer thread
};

// Starts the scheduler: 1 when its timer thread runs.
int StartScheduler(CKROScheduler* scheduler);
