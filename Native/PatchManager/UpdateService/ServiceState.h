// The update manager's process-wide state that its threads share: the job it
// is busy with, the flags of the app-manager loop and of a request's last
// response, the names of its kernel objects and the Java bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "WinTypes.h"

class NoxCommunicationMngr;

// The busy state of the process.
constexpr int CONTEXT_IDLE = 0;
constexpr int CONTEXT_UI_JOB = 1;
constexpr int CONTEXT_SCHEDULER_JOB = 2;

// The pause after each response and job status handed over, in ms. Every
// pause of the update manager goes through the platform's wait clock
// (plat::WaitClock), which its tests replace.
constexpr DWORD kResponsePacingMs = 1000;

struct ServiceState {
    std::atomic<int> context{CONTEXT_IDLE};
    std::atomic<int> stop{0};          // ends the app-manager loop
    std::atomic<int> autoMode{0};      // the "auto" mode: the process ends after the last response
    std::atomic<int> lastResponse{0};  // the current request's last response was handed over
    std::atomic<DWORD> appManagerThread{0};
    // The pipe connection the running request answers, as its request's
    // thread message named it (0: none, a scheduled or automatic job): the
    // job statuses of the request are posted for it alone.
    std::atomic<intptr_t> jobConnection{0};
    std::atomic<time_t> startTime{0};
    std::atomic<NoxCommunicationMngr*> mailer{nullptr};
    // The product the running request is at, for the app-manager thread's
    // busy line (the plug-in's own copy is written on the request thread).
    std::mutex productLock;
    std::wstring currentProduct;
    // Names of 63 characters at most; set at start-up, read afterwards.
    std::wstring pipeName = L"\\\\.\\PIPE\\2017e665-f14c-70f8-ae8b-b7df2cbdeb3d";
    std::wstring instanceMutexName = L"Global\\44466f66-6123-4208-9846-3f5215ce5e25";
    std::wstring requestMutexName = L"Global\\592d5d85-a7fc-41dd-9db5-df6e3311aa30";
};

ServiceState& State();
// Sets the context and PatchCommands' copy of it; a return to idle also
// clears the notice-shown flag when clearShown.
void SetContext(int context, bool clearShown = false);
// The product the running request is at (49 characters at most, as the
// plug-ins keep it), and its reading.
void SetCurrentProduct(const std::wstring& name);
std::wstring CurrentProduct();
