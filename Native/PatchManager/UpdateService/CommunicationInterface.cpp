/*
 * Serves the request pipe on its own thread and writes replies from the caller's thread. Serve
 * creates the pipe, then turns its events into disconnects or into UI request messages for the
 * app-manager thread, with the connection number in lParam. That number comes back through
 * BindReply, and Send writes the text left by SetMessage to it. The lock covers the pipe pointer,
 * the text and the binding, but is released before a write, so a slow client does not block the
 * other users of these fields.
 */
#include "CommunicationInterface.h"

#include <unistd.h>

#include <chrono>

#include "AppMessages.h"
#include "KernelObjects.h"
#include "PatchLog.h"
#include "ServiceControl.h"
#include "ServiceState.h"
#include "Text.h"

namespace {

constexpr size_t kRequestBytes = 32768;
// 16383 units take 32766 bytes, one unit less than the 32768 bytes of a request.
constexpr size_t kMaxUnits = 16383;

// The request text: UTF-16LE units up to the first zero, at most 16383.
std::wstring RequestText(const std::string& bytes) {
    std::string units;
    // Bytes are taken in pairs, so an odd last byte is ignored: 41 00 42 00 43 gives "AB".
    for (size_t i = 0; i + 1 < bytes.size() && units.size() < 2 * kMaxUnits; i += 2) {
        if (bytes[i] == 0 && bytes[i + 1] == 0) break;
        units.append(bytes, i, 2);
    }
    return plat::FromU16Field(reinterpret_cast<const char16_t*>(units.data()), units.size() / 2);
}

}  // namespace


CNPipeCommunicationInterface::~CNPipeCommunicationInterface() {
    stop_.store(true);
    // Serve sees the flag after at most one 200 ms wait for an event or one 500 ms retry pause,
    // apart from the work in hand, so the join is short.
    if (thread_.joinable()) thread_.join();
}

int CNPipeCommunicationInterface::Start() {
    try {
        thread_ = std::thread([this] { Serve(); });
    } catch (...) {
        return 16;
    }
    plat::WaitClock().Sleep(kStartPauseMs);
    // A name another server still holds is tried for a while: wait for the outcome.
    while (!serving_.load() && !failed_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    started_.store(true);
    return failed_.load() ? 16 : 15;
}

void CNPipeCommunicationInterface::BindReply(intptr_t connection) {
    std::lock_guard<std::mutex> hold(lock_);
    // Zero and negative values both mean no client. The binding stays until the next call; Send
    // does not clear it.
    reply_ = connection > 0 ? static_cast<uint64_t>(connection) : 0;
}

void CNPipeCommunicationInterface::SetMessage(const std::wstring& text) {
    std::lock_guard<std::mutex> hold(lock_);
    message_ = text;
}

int CNPipeCommunicationInterface::Send() {
    std::shared_ptr<plat::PipeInstances> pipe;
    uint64_t reply = 0;
    std::string bytes;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The copied shared_ptr keeps the pipe object alive during the write even if Serve resets
        // pipe_ meanwhile.
        pipe = pipe_;
        reply = reply_;
        bytes = plat::ToUtf16LeBytes(message_);
    }
    // 16383 units (32766 bytes) still pass; 16384 units (32768 bytes) are refused whole rather
    // than cut.
    if (bytes.size() > 2 * kMaxUnits) {
        WriteDebugMessages(2, L"A message of %d code units is longer than the pipe carries: not sent.",
                           static_cast<int>(bytes.size() / 2));
        return 1;
    }
    if (!reply) {
        WriteDebugMessages(4, L"No client asked for this message: not sent.");
        return 1;
    }
    // Without a pipe, before it is made or after the server has ended, the message takes the same
    // path as one for a client that has gone.
    const DWORD rc =
        pipe ? pipe->Write(reply, bytes.data(), bytes.size()) : static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED);
    if (rc == WAIT_TIMEOUT) {
        // It reads nothing: its answer could never be whole, and it holds everyone up.
        WriteDebugMessages(2, L"The client [%ld] reads none of its messages: it is disconnected.",
                           static_cast<long>(reply));
        Drop(reply);
    } else if (rc != 0) {
        WriteDebugMessages(4, L"The client [%ld] of this message has gone: not sent.", static_cast<long>(reply));
    }
    return 1;
}

// Called from both threads: by Send for a client that does not read, and by Serve for a bad
// request length. It therefore takes its own reference to the pipe under the lock.
void CNPipeCommunicationInterface::Drop(uint64_t connection) {
    std::shared_ptr<plat::PipeInstances> pipe;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pipe = pipe_;
    }
    WriteDebugMessages(4, L"Disconnecting the Client lpPipeInst->hPipeInst [%ld]", static_cast<long>(connection));
    if (pipe) pipe->Disconnect(connection);
}

void CNPipeCommunicationInterface::Serve() {
    std::unique_ptr<plat::PipeInstances> made;
    // A steady clock keeps the limit independent of changes to the system time. With 500 ms
    // pauses, 5000 ms allow roughly ten tries.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyRetryMs);
    while (!stop_.load()) {
        const DWORD rc = plat::PipeInstances::Create(State().pipeName, kRequestBytes, &made);
        if (rc == 0) break;
        // Another live server holds the name (one that is ending, say): tried
        // again for a while; any other failure, and a name never freed, end the server.
        if (rc != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() >= giveUp) {
            WriteDebugMessages(2, L"CreateNamedPipe failed with %d.", static_cast<int>(rc));
            // The nonzero error code doubles as the flag that releases the wait in Start, which
            // then answers 16.
            failed_.store(rc);
            // Once started, the process has no other way to learn it: it stops.
            if (started_.load()) {
                State().stop.store(1);
                PostThreadMessageW(State().appManagerThread.load(), THREAD_MESSAGE_SERVICE_STOP, 0, 0);
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a retry, never a spin
    }
    // Still null when stop_ was set before a pipe could be made.
    if (!made) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pipe_ = std::move(made);
    }
    // Set after pipe_ is in place, so whoever sees Serving() true during the server's run can
    // already send.
    serving_.store(true);
    const uid_t self = ::geteuid();
    bool acceptFailing = false;
    while (!stop_.load()) {
        plat::PipeInstances::Event e;
        // Read without the lock because only this thread assigns pipe_. The 200 ms limit brings
        // the loop back to its stop_ test when no client is active.
        const DWORD rc = pipe_->Next(&e, 200);
        if (rc == WAIT_TIMEOUT) continue;
        if (rc != 0) {
            // Told once per run of failures; the pipe pauses its accepts meanwhile.
            if (!acceptFailing)
                WriteDebugMessages(2, L"Accepting a client failed with %d: new clients wait until it succeeds.",
                                   static_cast<int>(rc));
            // Stays set until a client connects, so a run of failures is logged once and its end
            // once.
            acceptFailing = true;
            continue;
        }
        switch (e.kind) {
            case plat::PipeInstances::Event::Kind::kConnected:
                if (acceptFailing) WriteDebugMessages(3, L"Clients are accepted again.");
                acceptFailing = false;
                // Checked on connection, before a request of this client is passed on: only the
                // process's own effective user and root (uid 0) stay connected.
                if (e.peerUid != self && e.peerUid != 0) {
                    WriteDebugMessages(2, L"A client of another account (uid %d) is disconnected unheard.",
                                       static_cast<int>(e.peerUid));
                    pipe_->Disconnect(e.connection);
                }
                break;
            case plat::PipeInstances::Event::Kind::kMessage:
                WriteDebugMessages(4, L"CompletedReadRoutine Called, lpPipeInst->hPipeInst = %d",
                                   static_cast<int>(e.connection));
                if (e.length == 0 || e.length > kRequestBytes) {
                    WriteDebugMessages(4,
                                       L"Read failed in CompletedReadRoutine. Disconnecting the Client dwRet [%d] "
                                       L"lpPipeInst->hPipeInst[%ld]",
                                       static_cast<int>(e.length), static_cast<long>(e.connection));
                    Drop(e.connection);
                    break;
                }
                // The text is copied into the message, so the event's buffer may go at the end of
                // this pass.
                PostTextMessage(State().appManagerThread.load(), THREAD_MESSAGE_UI_REQUEST, RequestText(e.bytes),
                                static_cast<LPARAM>(e.connection));
                break;
            case plat::PipeInstances::Event::Kind::kClosed:
                // Its number is never given again: answers still due to it are dropped.
                WriteDebugMessages(4, L"The client [%ld] has closed its end.", static_cast<long>(e.connection));
                break;
        }
    }
    serving_.store(false);
    // Under the lock, so a Send either gets its own reference before the reset or finds no pipe
    // afterwards.
    std::lock_guard<std::mutex> hold(lock_);
    pipe_.reset();
}
