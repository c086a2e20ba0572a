/*
 * Answers HTTP requests from a table of canned pages on one background thread, one connection at a
 * time. Start binds the socket before it creates the thread; Run polls for connections and hands
 * each to Answer, which logs the request and sends the page. Serve and Requests may be called
 * while the thread runs, because the page table and the request log are touched only under the
 * lock. Stop ends the loop through an atomic flag.
 */
#include "LoopbackHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace nox_test {

bool LoopbackHttpServer::Start(const std::string& address, uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 16) != 0) {
        ::close(listener_);
        listener_ = -1;
        return false;
    }
    // With port 0 the kernel picks the port at bind, so the real one is read back here, before the
    // thread starts and before Port() is of use to the caller.
    socklen_t length = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
    return true;
}

void LoopbackHttpServer::Stop() {
    stop_ = true;
    // The thread polls listener_, so it must have ended before the descriptor is closed. A second
    // call, such as the destructor's after an explicit Stop, finds nothing to join or close.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

void LoopbackHttpServer::Serve(const std::string& path, int status, const std::string& body) {
    std::lock_guard<std::mutex> guard(lock_);
    pages_[path] = {status, body};
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::Requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

void LoopbackHttpServer::Run() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms timeout is what lets an idle loop see stop_ again; a blocking accept would
        // leave Stop waiting in join.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        Answer(connection);
        ::close(connection);
    }
}

void LoopbackHttpServer::Answer(int connection) {
    std::string head;
    char buffer[4096];
    // The head may arrive in several pieces, so the whole text gathered so far is searched for the
    // blank line that ends it.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p{connection, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return;
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        head.append(buffer, size_t(got));
    }
    std::istringstream lines(head);
    std::string line, method, path;
    std::getline(lines, line);
    std::istringstream(line) >> method >> path;
    Request request{path, {}, {}};
    // getline removes only the line feed, so the blank line that ends the head reads as a lone
    // carriage return.
    while (std::getline(lines, line) && line != "\r") {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Splits at the first colon only: "Host: localhost:80" gives "host" and "localhost:80".
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (name == "host") request.host = value;
        if (name == "user-agent") request.agent = value;
    }
    int status = 404;
    std::string body;
    {
        // The lock is released before the reply is sent, so a slow client does not hold up Serve
        // or Requests.
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(request);
        auto page = pages_.find(path);
        if (page != pages_.end()) std::tie(status, body) = page->second;
    }
    std::ostringstream reply;
    reply << "HTTP/1.1 " << status << (status == 200 ? " OK" : " Error") << "\r\n"
          << "Content-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " << body.size()
          << "\r\nConnection: close\r\n\r\n"
          << body;
    const std::string bytes = reply.str();
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
        // hung up into an error return instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += size_t(n);
    }
}

}  // namespace nox_test
