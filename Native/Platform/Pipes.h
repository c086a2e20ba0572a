// Named pipes in message mode: "\\.\pipe\<name>" is a local SOCK_SEQPACKET
// socket "<name>" in the data root's "pipes" folder (owner-only), bound and
// reached through that folder's descriptor when the data root is too long for
// a socket address (LocalSockets.h), so any data root serves. A client
// connects to an existing server and writes whole messages; the server takes
// one connection at a time and reads its messages.
//
// The name is caller text that becomes a file name: it must be one component
// (no separators, not "." or ".."), else ERROR_INVALID_NAME.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "UniqueFd.h"
#include "WinTypes.h"

// All pipe instances are busy (another server holds the name).
constexpr DWORD ERROR_PIPE_BUSY = 231;

namespace plat {

// The host socket path of a pipe name (with or without the "\\.\pipe\" prefix),
// of any length; empty when the name is not one component or too long for a
// socket in any folder (LocalSocketNameFits).
std::string PipeHostPath(const std::wstring& name);

class PipeClient {
public:
    // CreateFile on an existing pipe: ERROR_FILE_NOT_FOUND when no server
    // listens, ERROR_INVALID_NAME for a bad name.
    static DWORD Open(const std::wstring& name, std::unique_ptr<PipeClient>* out);
    // Writes one message whole; ERROR_NO_DATA when the server has gone.
    DWORD Write(const void* data, size_t len);
    // Reads the next message whole (at most 64 KiB): 0 and its bytes;
    // WAIT_TIMEOUT when none came within timeoutMs; ERROR_BROKEN_PIPE when the
    // server has closed without sending one.
    DWORD Read(std::string* message, DWORD timeoutMs);

private:
    explicit PipeClient(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

class PipeServer {
public:
    // CreateNamedPipe: ERROR_PIPE_BUSY when another server holds the name.
    static DWORD Create(const std::wstring& name, std::unique_ptr<PipeServer>* out);
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;
    // The next message of the current client (accepting the next client when
    // none is connected or the last one has closed): 0 and its bytes;
    // WAIT_TIMEOUT when none came within timeoutMs.
    DWORD Read(std::string* message, DWORD timeoutMs);

    // ConnectNamedPipe for a server that answers one client: waits at most
    // timeoutMs for a client (one that connected before the wait counts) and
    // makes it the current client. 0 and the client's process id, as the host
    // vouches for it (SO_PEERCRED), in *peerPid; WAIT_TIMEOUT.
    DWORD Accept(DWORD timeoutMs, DWORD* peerPid);
    // Writes one message whole to the current client: ERROR_PIPE_NOT_CONNECTED
    // without one, ERROR_NO_DATA when it has gone.
    DWORD WriteMessage(const void* data, size_t len);
    // DisconnectNamedPipe: drops the current client.
    void Disconnect() { client_.Reset(); }

private:
    PipeServer(UniqueFd fd, std::string path) : listen_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd listen_;
    UniqueFd client_;
    std::string path_;
};

// A server of any number of instances under one name, each connection with
// its own read state and the peer's credentials as the host vouches for them
// (SO_PEERCRED). One thread takes the events (Next); any thread may write to
// a connection or drop it.
class PipeInstances {
public:
    struct Event {
        enum class Kind { kConnected, kMessage, kClosed };
        Kind kind = Kind::kClosed;
        uint64_t connection = 0;
        uint32_t peerUid = 0;  // kConnected
        uint32_t peerPid = 0;
        std::string bytes;  // kMessage: the message, cut to the read limit
        size_t length = 0;  // kMessage: its whole length in bytes
    };
    // CreateNamedPipe: ERROR_PIPE_BUSY when another server holds the name.
    // Messages longer than maxMessage bytes come cut, with their length.
    static DWORD Create(const std::wstring& name, size_t maxMessage, std::unique_ptr<PipeInstances>* out);
    ~PipeInstances();
    PipeInstances(const PipeInstances&) = delete;
    PipeInstances& operator=(const PipeInstances&) = delete;
    // The next event: a client connected, a message of a connection, or a
    // connection's end (the client closed it). 0, or WAIT_TIMEOUT, or the
    // error of an accept that failed for want of descriptors or memory
    // (ERROR_TOO_MANY_OPEN_FILES, ...): new clients then wait in the backlog
    // for a pause that doubles from 50 ms to a second while the failures
    // last, and the connections held are served meanwhile. One thread only.
    DWORD Next(Event* event, DWORD timeoutMs);
    // Writes one message whole: ERROR_PIPE_NOT_CONNECTED for a connection no
    // longer there, ERROR_NO_DATA when its client has gone, WAIT_TIMEOUT (the
    // message not sent) when its client has read nothing that would make room
    // for it within timeoutMs: a client that stops reading never holds the
    // writer for longer.
    DWORD Write(uint64_t connection, const void* data, size_t len, DWORD timeoutMs = 5000);
    // DisconnectNamedPipe for one connection.
    void Disconnect(uint64_t connection);

private:
    PipeInstances(UniqueFd fd, std::string path, size_t maxMessage)
        : listen_(std::move(fd)), path_(std::move(path)), max_(maxMessage) {}
    UniqueFd listen_;
    std::string path_;
    size_t max_;
    std::mutex lock_;
    std::map<uint64_t, std::shared_ptr<UniqueFd>> connections_;
    uint64_t next_ = 1;
    // The accept back-off of Next (its thread only).
    static constexpr std::chrono::milliseconds kFirstAcceptPause{50};
    static constexpr std::chrono::milliseconds kMaxAcceptPause{1000};
    std::chrono::milliseconds acceptPause_{0};
    std::chrono::steady_clock::time_point acceptResume_{};
};

}  // namespace plat
