#include "Scheduler.h"

#include "AppMessages.h"
#include "MessageDumps.h"
#include "PatchLog.h"
#include "PatchSettings.h"
#include "ProductsManager.h"
#include "ServiceState.h"
#include "WaitableTimers.h"

CKROScheduler::~CKROScheduler() { Stop(); }

int CKROScheduler::Init() {
    wchar_t settings[260] = {};
    return GetKROSettingsINIPath(settings) ? 25 : 26;
}

int CKROScheduler::Start(DWORD dueMs, DWORD periodMs) {
    std::lock_guard<std::mutex> hold(lock_);
    if (running_) return 1;
    running_ = true;
    try {
        thread_ = std::thread([this, dueMs, periodMs] { TimerThread(dueMs, periodMs); });
    } catch (...) {
        running_ = false;
        return 0;
    }
    return 1;
}

void CKROScheduler::TimerThread(DWORD dueMs, DWORD periodMs) {
    // A timer that cannot be made or set ends the thread: the update manager
    // then runs without schedule.
    std::unique_ptr<plat::WaitableTimer> timer;
    if (plat::WaitableTimer::Create(&timer) != 0) return;
    if (timer->Set(dueMs, periodMs, [this] { SchedulerTick(); }) != 0) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!running_) return;
        timer_ = timer.get();
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!running_) break;
        }
        (void)timer->SleepAlertable(INFINITE);
    }
    std::lock_guard<std::mutex> hold(lock_);
    timer_ = nullptr;
}

void CKROScheduler::Stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        running_ = false;
        if (timer_) timer_->Alert();
    }
    if (thread_.joinable()) thread_.join();
}

void CKROScheduler::SchedulerTick() {
    WriteDebugMessages(4, L"Timer is Up and the Scheduler is invoked");
    if (!products_) {
        WriteDebugMessages(4,
                           L"Failed to get the Products Manager. Scheduler request cannot be created at this point.");
        return;
    }
    std::wstring request;
    if (!products_->CanCreateSchedulerRequest(State().startTime.load(), &request)) return;
    if (request.size() > 16382) request.resize(16382);
    WriteDebugMessages(3, L"Scheduler is posting the request to process.");
    DumpRequest(request);
    PostTextMessage(State().appManagerThread.load(), THREAD_MESSAGE_SCHEDULER_REQUEST, request);
}

int StartScheduler(CKROScheduler* scheduler) {
    if (!scheduler) {
        WriteDebugMessages(4, L"FAILED: Creating KROScheduler instance failed");
        return 0;
    }
    if (scheduler->Init() != 25) {
        WriteDebugMessages(4, L"FAILED: KROScheduler Initialisation failed");
        return 0;
    }
    if (!scheduler->Start()) {
        WriteDebugMessages(4, L"FAILED: KROScheduler Staring failed");
        return 0;
    }
    WriteDebugMessages(4, L"SUCCESS: KROScheduler Starting Success");
    return 1;
}
