#include "Pipes.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "DataRoot.h"
#include "Errors.h"
#include "KernelObjects.h"
#include "LocalSockets.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

constexpr wchar_t kPrefix[] = L"\\\\.\\pipe\\";

// Waits until fd can be read: 0, WAIT_TIMEOUT or the poll's error.
DWORD WaitReadable(int fd, DWORD timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int wait = timeoutMs == INFINITE ? -1 : static_cast<int>(std::max<int64_t>(0, left.count()));
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Win32FromErrno(errno);
        return r == 0 ? WAIT_TIMEOUT : ERROR_SUCCESS;
    }
}

DWORD SendWhole(int fd, const void* data, size_t len) {
    for (;;) {
        const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EPIPE || errno == ECONNRESET ? ERROR_NO_DATA : Win32FromErrno(errno);
        return static_cast<size_t>(n) == len ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
    }
}

// Sends one message whole, waiting at most timeoutMs for room in the peer's
// queue: 0, WAIT_TIMEOUT (nothing sent), ERROR_NO_DATA when the peer has gone.
DWORD SendWithin(int fd, const void* data, size_t len, DWORD timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n) == len ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET) return ERROR_NO_DATA;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Win32FromErrno(errno);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return WAIT_TIMEOUT;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return Win32FromErrno(errno);
    }
}

// Whether a failed accept means the host is short of descriptors or memory:
// the connection waits in the backlog and the next accept fails the same way.
bool ShortOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

std::string PipeHostPath(const std::wstring& name) {
    std::wstring n = name;
    if (n.size() > std::size(kPrefix) - 1 && EqualsNoCase(n.substr(0, std::size(kPrefix) - 1), kPrefix))
        n = n.substr(std::size(kPrefix) - 1);
    if (n.empty() || n == L"." || n == L".." || n.find_first_of(L"\\/") != std::wstring::npos ||
        n.find(L'\0') != std::wstring::npos)
        return {};
    const std::string leaf = ToUtf8(n);
    if (!LocalSocketNameFits(leaf)) return {};
    return DataRootFolder("pipes") + "/" + leaf;
}

DWORD PipeClient::Open(const std::wstring& name, std::unique_ptr<PipeClient>* out) {
    out->reset();
    const std::string path = PipeHostPath(name);
    if (path.empty()) return ERROR_INVALID_NAME;
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return Win32FromErrno(errno);
    if (const int err = ConnectLocalSocket(fd.Get(), path))
        return err == ENOENT || err == ECONNREFUSED ? ERROR_FILE_NOT_FOUND : Win32FromErrno(err);
    out->reset(new PipeClient(std::move(fd)));
    return ERROR_SUCCESS;
}

DWORD PipeClient::Write(const void* data, size_t len) { return SendWhole(fd_.Get(), data, len); }

DWORD PipeClient::Read(std::string* message, DWORD timeoutMs) {
    if (const DWORD rc = WaitReadable(fd_.Get(), timeoutMs)) return rc;
    std::string buf(65536, '\0');
    for (;;) {
        const ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == ECONNRESET ? ERROR_BROKEN_PIPE : Win32FromErrno(errno);
        if (n == 0) return ERROR_BROKEN_PIPE;
        message->assign(buf.data(), static_cast<size_t>(n));
        return ERROR_SUCCESS;
    }
}

namespace {

// A listening socket bound to the pipe's path.
DWORD Listen(const std::wstring& name, UniqueFd* out, std::string* hostPath) {
    const std::string path = PipeHostPath(name);
    if (path.empty()) return ERROR_INVALID_NAME;
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return Win32FromErrno(errno);
    if (const int err = BindLocalSocket(fd.Get(), path)) {
        if (err != EADDRINUSE) return Win32FromErrno(err);
        // A socket file left by a server that died answers no one: take its place.
        UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (probe && ConnectLocalSocket(probe.Get(), path) == 0) return ERROR_PIPE_BUSY;
        ::unlink(path.c_str());
        if (const int again = BindLocalSocket(fd.Get(), path)) return Win32FromErrno(again);
    }
    if (::listen(fd.Get(), 16) != 0) return Win32FromErrno(errno);
    *out = std::move(fd);
    *hostPath = path;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD PipeServer::Create(const std::wstring& name, std::unique_ptr<PipeServer>* out) {
    out->reset();
    UniqueFd fd;
    std::string path;
    if (const DWORD rc = Listen(name, &fd, &path)) return rc;
    out->reset(new PipeServer(std::move(fd), path));
    return ERROR_SUCCESS;
}

PipeServer::~PipeServer() {
    if (listen_) ::unlink(path_.c_str());
}

DWORD PipeServer::Read(std::string* message, DWORD timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int wait = timeoutMs == INFINITE ? -1 : static_cast<int>(std::max<int64_t>(0, left.count()));
        pollfd p{client_ ? client_.Get() : listen_.Get(), POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Win32FromErrno(errno);
        if (r == 0) return WAIT_TIMEOUT;
        if (!client_) {
            client_.Reset(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            // The waiting client stays in the backlog: a pause, not a spin.
            if (!client_ && ShortOfResources(errno)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        char buf[65536];
        const ssize_t n = ::recv(client_.Get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            client_.Reset();  // that client has closed: wait for the next
            continue;
        }
        message->assign(buf, static_cast<size_t>(n));
        return ERROR_SUCCESS;
    }
}

DWORD PipeServer::Accept(DWORD timeoutMs, DWORD* peerPid) {
    client_.Reset();
    if (const DWORD rc = WaitReadable(listen_.Get(), timeoutMs)) return rc;
    UniqueFd fd(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return Win32FromErrno(errno);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Win32FromErrno(errno);
    if (peerPid) *peerPid = static_cast<DWORD>(cred.pid);
    client_ = std::move(fd);
    return ERROR_SUCCESS;
}

DWORD PipeServer::WriteMessage(const void* data, size_t len) {
    if (!client_) return ERROR_PIPE_NOT_CONNECTED;
    return SendWhole(client_.Get(), data, len);
}

DWORD PipeInstances::Create(const std::wstring& name, size_t maxMessage, std::unique_ptr<PipeInstances>* out) {
    out->reset();
    UniqueFd fd;
    std::string path;
    if (const DWORD rc = Listen(name, &fd, &path)) return rc;
    out->reset(new PipeInstances(std::move(fd), path, maxMessage));
    return ERROR_SUCCESS;
}

PipeInstances::~PipeInstances() {
    if (listen_) ::unlink(path_.c_str());
}

DWORD PipeInstances::Next(Event* event, DWORD timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // While accepts fail for want of descriptors the listening socket is
        // left out of the wait: its backlog would wake every poll at once.
        const auto now = std::chrono::steady_clock::now();
        const bool accepting = now >= acceptResume_;
        std::vector<pollfd> polls{{accepting ? listen_.Get() : -1, POLLIN, 0}};
        std::vector<std::pair<uint64_t, std::shared_ptr<UniqueFd>>> held;
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (const auto& [id, fd] : connections_) {
                polls.push_back({fd->Get(), POLLIN, 0});
                held.emplace_back(id, fd);
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int wait = timeoutMs == INFINITE ? -1 : static_cast<int>(std::max<int64_t>(0, left.count()));
        // A connection dropped meanwhile wakes the wait at the next round: wait in slices.
        int slice = wait < 0 || wait > 200 ? 200 : wait;
        if (!accepting) {
            const auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(acceptResume_ - now).count();
            slice = std::min<int>(slice, static_cast<int>(paused) + 1);
        }
        const int r = ::poll(polls.data(), polls.size(), slice);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Win32FromErrno(errno);
        if (r == 0) {
            if (timeoutMs != INFINITE && std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
            continue;
        }
        if (polls[0].revents & POLLIN) {
            UniqueFd fd(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd && ShortOfResources(errno)) {
                const int err = errno;
                acceptPause_ = std::min(kMaxAcceptPause, acceptPause_.count() ? 2 * acceptPause_ : kFirstAcceptPause);
                acceptResume_ = std::chrono::steady_clock::now() + acceptPause_;
                return Win32FromErrno(err);
            }
            if (fd) {
                acceptPause_ = std::chrono::milliseconds(0);
                ucred cred{};
                socklen_t len = sizeof cred;
                if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
                std::lock_guard<std::mutex> hold(lock_);
                event->kind = Event::Kind::kConnected;
                event->connection = next_++;
                event->peerUid = cred.uid;
                event->peerPid = static_cast<uint32_t>(cred.pid);
                event->bytes.clear();
                event->length = 0;
                connections_[event->connection] = std::make_shared<UniqueFd>(std::move(fd));
                return ERROR_SUCCESS;
            }
        }
        for (size_t i = 1; i < polls.size(); ++i) {
            if (!polls[i].revents) continue;
            const auto& [id, fd] = held[i - 1];
            std::string buffer(max_ + 1, '\0');
            const ssize_t n = ::recv(fd->Get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            event->connection = id;
            event->bytes.clear();
            event->length = 0;
            // A zero-length message and the end of the connection both read as 0
            // bytes: a closed connection also reports POLLHUP.
            if (n < 0 || (n == 0 && (polls[i].revents & (POLLHUP | POLLERR)))) {
                Disconnect(id);
                event->kind = Event::Kind::kClosed;
                return ERROR_SUCCESS;
            }
            event->kind = Event::Kind::kMessage;
            event->length = static_cast<size_t>(n);
            buffer.resize(std::min(static_cast<size_t>(n), max_));
            event->bytes = std::move(buffer);
            return ERROR_SUCCESS;
        }
    }
}

DWORD PipeInstances::Write(uint64_t connection, const void* data, size_t len, DWORD timeoutMs) {
    std::shared_ptr<UniqueFd> fd;
    {
        std::lock_guard<std::mutex> hold(lock_);
        const auto found = connections_.find(connection);
        if (found == connections_.end()) return ERROR_PIPE_NOT_CONNECTED;
        fd = found->second;
    }
    return SendWithin(fd->Get(), data, len, timeoutMs);
}

void PipeInstances::Disconnect(uint64_t connection) {
    std::shared_ptr<UniqueFd> fd;
    {
        std::lock_guard<std::mutex> hold(lock_);
        const auto found = connections_.find(connection);
        if (found == connections_.end()) return;
        fd = std::move(found->second);
        connections_.erase(found);
    }
    // The descriptor closes with its last holder; a writer on another thread
    // finishes its write first. The peer learns of the end at once.
    ::shutdown(fd->Get(), SHUT_RDWR);
}

}  // namespace plat
