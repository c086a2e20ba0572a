// The app-manager thread, the update manager's main loop: every other thread
// posts to it (requests from the pipe and the scheduler, responses and the
// end of a request, job statuses, stop). It runs one job at a time, starts
// the request threads, answers the user's postpone or continue of a
// scheduled job and is the only writer to the pipe. Every outgoing message
// carries the connection whose request it answers and goes to it alone.
#pragma once

#include <atomic>
#include <thread>

#include "ThreadMessages.h"
#include "WinTypes.h"

class CProductsManager;
class ICommunicationInterface;

class CKROAppManagerThread {
public:
    CKROAppManagerThread(CProductsManager* products, ICommunicationInterface* pipe)
        : products_(products), pipe_(pipe) {}
    CKROAppManagerThread(const CKROAppManagerThread&) = delete;
    CKROAppManagerThread& operator=(const CKROAppManagerThread&) = delete;
    // Waits for the thread to end (after its stop message).
    virtual ~CKROAppManagerThread();

    // Starts the thread and publishes its id once its queue exists; false
    // when it cannot be started.
    bool Start();
    DWORD ThreadId() const { return threadId_; }
    // Waits until the loop has ended.
    void Join();
    // Whether the loop has ended.
    bool Ended() const { return ended_.load(); }

private:
    void Loop();
    void Handle(UINT message, const std::wstring* text, LPARAM lParam);
    // Carries out one request of the connection (0: of the scheduler): true
    // when a request thread was started.
    bool DispatchRequestCommand(int command, const std::wstring& text, LPARAM connection);
    // Writes an outgoing message to the connection whose request it answers
    // (0 or a connection that has gone: dropped).
    void Deliver(const std::wstring& text, LPARAM connection);

    CProductsManager* products_;
    ICommunicationInterface* pipe_;
    std::thread thread_;
    DWORD threadId_ = 0;
    std::atomic<bool> ended_{false};
};
