// The update manager's pipe: clients connect and send requests (one message
// each, UTF-16LE without a byte-order mark or terminator, at most 32768
// bytes); every outgoing message goes back to the connection whose request
// it answers, and to no other: the messages of a client that has gone, and of
// a job no client asked for (the scheduler's), are dropped. Connections are
// numbered once, so a number never names a later client. A message longer
// than 16383 code units is not sent (cut, it would be broken XML); the
// response messages are made to fit.
//
// A pipe that cannot be made ends the server with its error (Start answers
// 16, or the process is told to stop): the update manager never runs deaf.
// A failed accept (descriptors exhausted) is logged once per run of failures
// and paused, never retried in a busy loop. A client that reads nothing for
// 5 s while a message waits for room is disconnected: it never holds up the
// app-manager thread, the only writer.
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
    // The connection (as its request's thread message names it) that the
    // next Send writes to; 0 for none.
    virtual void BindReply(intptr_t connection) = 0;
};

class CNPipeCommunicationInterface : public ICommunicationInterface {
public:
    CNPipeCommunicationInterface() = default;
    // Stops the server thread.
    ~CNPipeCommunicationInterface() override;

    int Initialise() override { return 1; }
    // Starts the server thread and waits kStartPauseMs, then until the pipe is
    // served or has failed: 15 when served, else 16.
    int Start() override;
    // Writes the stored message to the bound connection; 1 (a lost message is not reported).
    int Send() override;
    void SetMessage(const std::wstring& text) override;
    void BindReply(intptr_t connection) override;

    // The pause of Start (through the platform's wait clock).
    static constexpr DWORD kStartPauseMs = 1000;
    // Whether the pipe is being served (the instance exists).
    bool Serving() const { return serving_.load(); }
    // The error that ended the server before it could serve, else 0.
    DWORD Failure() const { return failed_.load(); }
    // How long a pipe name held by another live server is tried again.
    static constexpr DWORD kBusyRetryMs = 5000;

private:
    void Serve();
    void Drop(uint64_t connection);

    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> serving_{false};
    std::atomic<DWORD> failed_{0};
    std::atomic<bool> started_{false};  // Start has answered
    std::mutex lock_;                   // the message, the pipe and the UI binding
    std::wstring message_;
    std::shared_ptr<plat::PipeInstances> pipe_;
    uint64_t reply_ = 0;  // the connection Send writes to; 0: none
};
