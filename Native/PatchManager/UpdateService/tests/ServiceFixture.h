// What the update manager's tests share: the host's set-up of the update core
// library (its locks, the log path, a product home) and a thread message
// queue of the calling thread that stands in for the app-manager thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "AppMessages.h"
#include "Process.h"
#include "ServiceControl.h"
#include "Time.h"
#include "UpdateFixture.h"

namespace service_test {

// The update manager's pauses (a second after each response, the pipe
// server's start) at a part of their length: percent of each, 1 unless a
// case asks for more. Ticks are the host's.
class ScaledClock final : public plat::IWaitClock {
public:
    DWORD Ticks() override { return GetTickCount(); }
    void Sleep(DWORD ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<uint64_t>(ms) * percent.load() / 100));
    }
    std::atomic<unsigned> percent{1};
};

class Service : public patch_test::UpdateCore {
protected:
    void SetUp() override {
        UpdateCore::SetUp();
        previousClock_ = plat::SetWaitClock(&clock_);
    }
    void TearDown() override {
        (void)plat::SetWaitClock(previousClock_);
        UpdateCore::TearDown();
    }
    static void SetUpTestSuite() {
        static bool once = [] {
            InitializeCriticalSection(&g_CriticalSection);
            InitializeCriticalSection(&g_ErrorHandleCrticalSection);
            InitializeCriticalSection(&g_CallBackCriticalSection);
            return true;
        }();
        (void)once;
    }
    // The calling thread's queue, made now.
    static DWORD OwnQueue() {
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        return GetCurrentThreadId();
    }
    // The next message of the calling thread's queue with its text, if any.
    static bool NextMessage(UINT* id, std::wstring* text) {
        MSG msg;
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
        *id = msg.message;
        std::unique_ptr<std::wstring> owned = TakeText(msg);
        text->assign(owned ? *owned : std::wstring());
        return true;
    }

    ScaledClock clock_;
    plat::IWaitClock* previousClock_ = nullptr;
};

}  // namespace service_test
