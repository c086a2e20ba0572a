// The update manager's pipe: clients connect and send requests (one message
// each, UTF-16LE without a byte-order mark or terminator, at most 32768
// bytes); every outgoing message goes back to the UI connection, cut to 16383
// code units: the client whose request the running job answers (bound when
// the job starts), else the first client that connected while none was bound.
//
// Only a peer of the update manager's own account or an administrator (root)
// is heard: any other is disconnected before its request is read. Each
// connection has its own read state; a request is handed to the app-manager
// thread as thread message 2025 with its own copy of the text.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Pipes.h"

class ICommunicationInterface {
public:
    virtual ~ICommunicationInterface() = default;
    virtual int Initialise() = 0;
    virtual int Start() = 0;
    virtual int Send() = 0;
    virtual void SetMessage(const std::wstring& text) = 0;
    // The connection (as its request's message names it) that the messages
    // of the job now starting answer.
    virtual void BindReply(intptr_t connection) = 0;
};

class CNPipeCommunicationInterface : public ICommunicationInterface {
public:
    CNPipeCommunicationInterface() = default;
    // Stops the server thread.
    ~CNPipeCommunicationInterface() override;

    int Initialise() override { return 1; }
    // Starts the server thread, waits startPauseMs: 15 with a thread, else 16.
    int Start() override;
    // Writes the stored message to the UI connection; 1 (a lost message is not reported).
    int Send() override;
    void SetMessage(const std::wstring& text) override;
    void BindReply(intptr_t connection) override;

    // The pause of Start (1000 ms; shorter in tests).
    static std::atomic<unsigned> startPauseMs;
    // Whether the pipe is being served (the instance exists).
    bool Serving() const { return serving_.load(); }

private:
    void Serve();
    void Drop(uint64_t connection);

    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> serving_{false};
    std::mutex lock_;  // the message, the pipe and the UI binding
    std::wstring message_;
    std::shared_ptr<plat::PipeInstances> pipe_;
    uint64_t ui_ = 0;  // 0: no UI connection bound
};
