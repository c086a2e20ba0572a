#include "CommunicationInterface.h"

#include <unistd.h>

#include <chrono>

#include "AppMessages.h"
#include "PatchLog.h"
#include "ServiceState.h"
#include "Text.h"

namespace {

constexpr size_t kRequestBytes = 32768;
constexpr size_t kMaxUnits = 16383;

// The request text: UTF-16LE units up to the first zero, at most 16383.
std::wstring RequestText(const std::string& bytes) {
    std::string units;
    for (size_t i = 0; i + 1 < bytes.size() && units.size() < 2 * kMaxUnits; i += 2) {
        if (bytes[i] == 0 && bytes[i + 1] == 0) break;
        units.append(bytes, i, 2);
    }
    return plat::FromU16Field(reinterpret_cast<const char16_t*>(units.data()), units.size() / 2);
}

}  // namespace

std::atomic<unsigned> CNPipeCommunicationInterface::startPauseMs{1000};

CNPipeCommunicationInterface::~CNPipeCommunicationInterface() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

int CNPipeCommunicationInterface::Start() {
    try {
        thread_ = std::thread([this] { Serve(); });
    } catch (...) {
        return 16;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(startPauseMs.load()));
    return 15;
}

void CNPipeCommunicationInterface::BindReply(intptr_t connection) {
    std::lock_guard<std::mutex> hold(lock_);
    if (connection > 0) ui_ = static_cast<uint64_t>(connection);
}

void CNPipeCommunicationInterface::SetMessage(const std::wstring& text) {
    std::lock_guard<std::mutex> hold(lock_);
    message_ = text;
}

int CNPipeCommunicationInterface::Send() {
    std::shared_ptr<plat::PipeInstances> pipe;
    uint64_t ui = 0;
    std::string bytes;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pipe = pipe_;
        ui = ui_;
        std::wstring text = message_;
        // Cut at a code unit boundary of 16383 units, never inside a pair.
        std::string all = plat::ToUtf16LeBytes(text);
        if (all.size() > 2 * kMaxUnits) {
            size_t cut = 2 * kMaxUnits;
            const auto high = static_cast<unsigned char>(all[cut - 1]);
            if (high >= 0xD8 && high <= 0xDB) cut -= 2;
            all.resize(cut);
        }
        bytes = std::move(all);
    }
    if (pipe && ui) (void)pipe->Write(ui, bytes.data(), bytes.size());
    return 1;
}

void CNPipeCommunicationInterface::Drop(uint64_t connection) {
    std::shared_ptr<plat::PipeInstances> pipe;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pipe = pipe_;
        WriteDebugMessages(4, L"Disconnecting the Client lpPipeInst->hPipeInst [%ld] m_PipeInstance2->hPipeInst[%ld]",
                           static_cast<long>(connection), static_cast<long>(ui_));
        if (ui_ == connection) ui_ = 0;
    }
    if (pipe) pipe->Disconnect(connection);
}

void CNPipeCommunicationInterface::Serve() {
    std::unique_ptr<plat::PipeInstances> made;
    while (!stop_.load()) {
        const DWORD rc = plat::PipeInstances::Create(State().pipeName, kRequestBytes, &made);
        if (rc == 0) break;
        WriteDebugMessages(2, L"CreateNamedPipe failed with %d.", static_cast<int>(rc));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a retry, never a spin
    }
    if (!made) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        pipe_ = std::move(made);
    }
    serving_.store(true);
    const uid_t self = ::geteuid();
    while (!stop_.load()) {
        plat::PipeInstances::Event e;
        if (pipe_->Next(&e, 200) != 0) continue;
        switch (e.kind) {
            case plat::PipeInstances::Event::Kind::kConnected:
                if (e.peerUid != self && e.peerUid != 0) {
                    WriteDebugMessages(2, L"A client of another account (uid %d) is disconnected unheard.",
                                       static_cast<int>(e.peerUid));
                    pipe_->Disconnect(e.connection);
                    break;
                }
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    if (!ui_) {
                        ui_ = e.connection;
                        WriteDebugMessages(4, L"Communication to UI established successfully.");
                    }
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
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    if (!ui_) ui_ = e.connection;
                }
                PostTextMessage(State().appManagerThread.load(), THREAD_MESSAGE_UI_REQUEST, RequestText(e.bytes),
                                static_cast<LPARAM>(e.connection));
                break;
            case plat::PipeInstances::Event::Kind::kClosed: {
                std::lock_guard<std::mutex> hold(lock_);
                if (ui_ == e.connection) ui_ = 0;
                break;
            }
        }
    }
    serving_.store(false);
    std::lock_guard<std::mutex> hold(lock_);
    pipe_.reset();
}
