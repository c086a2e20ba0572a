// A small HTTP/1.1 server for tests on a loopback address: it answers GET
// requests of the paths it was given (status and body), 404 for the rest,
// one request per connection, and remembers what was asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nox_test {

class LoopbackHttpServer {
public:
    struct Request {
        std::string path, host, agent;
    };

    LoopbackHttpServer() = default;
    ~LoopbackHttpServer() { Stop(); }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Listens on address:port (port 0: any free one). False when it cannot bind.
    bool Start(const std::string& address = "127.0.0.1", uint16_t port = 0);
    void Stop();
    uint16_t Port() const { return port_; }

    void Serve(const std::string& path, int status, const std::string& body);
    std::vector<Request> Requests() const;

private:
    void Run();
    void Answer(int connection);

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex lock_;
    std::map<std::string, std::pair<int, std::string>> pages_;
    std::vector<Request> requests_;
};

}  // namespace nox_test
