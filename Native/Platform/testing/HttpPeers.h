// HTTP peers for tests: nginx serving a folder and tinyproxy with Basic
// authentication, each started on a free loopback port below 10000 (the
// update settings keep four digits of a port) with a configuration
// generated into a folder of its own, stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nox_test {

class NginxPeer {
public:
    NginxPeer() = default;
    ~NginxPeer() { Stop(); }
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    // Serves root. Locations: / (ranges), /norange/ (max_ranges 0), /busy (503),
    // /moved/X (302 to /X), /resume/ (fast for 6 MiB, then 512 KiB/s),
    // /crawl/ (16 KiB/s); each below root alike. False with the reason.
    bool Start(const std::string& root, std::string* whyNot);
    void Stop();
    uint16_t Port() const { return port_; }
    // The access log: one line per request, "<method> <uri> <status> range=<Range header>".
    std::string AccessLog() const;
    void ClearAccessLog() const;

private:
    std::string folder_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

class TinyproxyPeer {
public:
    TinyproxyPeer() = default;
    ~TinyproxyPeer() { Stop(); }
    TinyproxyPeer(const TinyproxyPeer&) = delete;
    TinyproxyPeer& operator=(const TinyproxyPeer&) = delete;

    // Asks Basic authentication with user and password. False with the reason.
    bool Start(const std::string& user, const std::string& password, std::string* whyNot);
    void Stop();
    uint16_t Port() const { return port_; }
    std::string Log() const;

private:
    std::string folder_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// A loopback port below 10000 that nothing listens on now.
uint16_t FreeLoopbackPort();
// True when something accepts connections on 127.0.0.1:port.
bool Listening(uint16_t port);

// What the peers share. Starts argv (found on the PATH) with its standard
// output and error appended to the file output; its pid or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output);
// Ends a peer (SIGTERM, SIGKILL after a second) and reaps it; *pid becomes -1.
void StopChild(pid_t* pid);
// Waits up to 5 s for the peer to listen on port; false when it ended first.
bool WaitListening(uint16_t port, pid_t pid);

}  // namespace nox_test
