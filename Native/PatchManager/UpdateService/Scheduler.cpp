#include "Scheduler.h"

#include <chrono>

#include "AppMessages.h"
#include "MessageDumps.h"
#include "PatchLog.h"
#include "PatchSettings.h"
#include "ProductsManager.h"
#include "ServiceState.h"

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
        thread_ = std::thread([this, dueMs, periodMs] {
            std::unique_lock<std::mutex> wait(lock_);
            auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(dueMs);
            while (running_) {
                if (wake_.wait_until(wait, next, [this] { return !running_; })) break;
                wait.unlock();
                SchedulerTick();
                wait.lock();
                next += std::chrono::milliseconds(periodMs);
            }
        });
    } catch (...) {
        running_ = false;
        return 0;
    }
    return 1;
}

void CKROScheduler::Stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        running_ = false;
    }
    wake_.notify_all();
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
