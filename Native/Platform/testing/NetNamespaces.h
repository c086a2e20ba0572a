// Two network namespaces of a test joined by a veth pair, and dnsmasq as the
// DHCP server of one side, for tests of DHCP clients and servers. Nothing of
// the host's own network is touched: the pair is made, moved into the
// namespaces and given its addresses there, and the namespaces go with the
// fixture. Needs root, ip (iproute2) and dnsmasq (dnsmasq-base); tests call
// NetNamespacesUsable() first and skip with its reason.
//
// The server side is kNetServerAddress/24 on serverIf, the client side
// kNetClientAddress/24 on clientIf; the server's DHCP range is
// 10.231.0.100 to 10.231.0.200. Names carry the test process's id, so test
// programs may run side by side.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace nox_test {

constexpr const char* kNetServerAddress = "10.231.0.1";
constexpr const char* kNetClientAddress = "10.231.0.2";

// Empty when namespaces and dnsmasq can be used here; else why not.
std::string NetNamespacesUsable();

// Enters the network namespace of that name; the calling thread only.
bool EnterNamespace(const std::string& name);
// Runs work on a thread inside the namespace: sockets it makes stay there.
bool InNamespace(const std::string& name, const std::function<bool()>& work);

class NamespacePair {
public:
    NamespacePair();
    ~NamespacePair() { Down(); }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    // Namespaces of earlier runs whose test process died without taking
    // them down (their pid is gone) are removed first.
    static void RemoveLeftovers();
    // Makes both namespaces and the pair with its addresses, both ends up.
    bool Up();
    // Removing a namespace removes its end of the pair and with it the other.
    void Down();

    std::string serverNs, clientNs, serverIf, clientIf;

private:
    bool made_ = false;
};

// dnsmasq as the server side's DHCP server, with its own configuration,
// leases and log in folder (option: one more configuration line); stopped
// by its process id, and by the kernel when the test process dies.
class DhcpServer {
public:
    DhcpServer(const std::string& folder, const std::string& ns, const std::string& iface, const std::string& option);
    ~DhcpServer();
    DhcpServer(const DhcpServer&) = delete;
    DhcpServer& operator=(const DhcpServer&) = delete;

    // True once the server has opened its DHCP socket (its log says so).
    bool Ready() const;
    std::string Log() const;

private:
    std::string folder_;
    pid_t pid_ = -1;
};

}  // namespace nox_test
