// What the update manager's tests share: the host's set-up of the update core
// library (its locks, the log path, a product home) and a thread message
// queue of the calling thread that stands in for the app-manager thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AppMessages.h"
#include "Process.h"
#include "UpdateFixture.h"

namespace service_test {

class Service : public patch_test::UpdateCore {
protected:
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
};

}  // namespace service_test
