// The scheduler: a timer of the process's own (nothing outside it can stop
// or reset it) wakes the scheduler's thread first dueMs after the start, then
// every periodMs; each tick asks the products manager whether a scheduled
// check is due and posts its request to the app-manager thread.
#pragma once

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "WinTypes.h"

class CProductsManager;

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
    CProductsManager* products_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool running_ = false;
};

// Starts the scheduler: 1 when its timer thread runs.
int StartScheduler(CKROScheduler* scheduler);
