/*
 * Builds a throwaway network with the ip tool and runs dnsmasq as a child process inside one side
 * of it. Up has to come first: EnterNamespace opens the /run/netns entry that it creates, and both
 * InNamespace and DhcpServer go through EnterNamespace. The process id in the namespace names
 * keeps parallel runs apart and later tells RemoveLeftovers whether the owner still lives.
 * DhcpServer shares no memory with its child; Ready learns of its progress from the log file.
 */
#include "NetNamespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "LoopDisks.h"
#include "UniqueFd.h"

namespace nox_test {
namespace {

bool Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out, err;
    return RunTool(argv, &out, "", &err) == 0;
}

}  // namespace

std::string NetNamespacesUsable() {
    if (::geteuid() != 0) return "needs root (network namespaces)";
    if (FindTool("ip").empty()) return "needs ip (iproute2)";
    if (FindTool("dnsmasq").empty()) return "needs dnsmasq (dnsmasq-base)";
    return "";
}

bool EnterNamespace(const std::string& name) {
    plat::UniqueFd fd(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    // The descriptor is needed only for the call; the thread stays in the namespace after it is
    // closed.
    return fd && ::setns(fd.Get(), CLONE_NEWNET) == 0;
}

bool InNamespace(const std::string& name, const std::function<bool()>& work) {
    bool ok = false;
    // A thread of its own takes the switch, so the caller's namespace never changes and nothing
    // has to be switched back. The join comes before ok is read and keeps the captured references
    // valid.
    std::thread([&] { ok = EnterNamespace(name) && work(); }).join();
    return ok;
}

NamespacePair::NamespacePair() {
    const std::string id = std::to_string(::getpid());
    serverNs = "noxdhcp-s-" + id;
    clientNs = "noxdhcp-c-" + id;
    // Linux limits interface names to 15 characters, so these prefixes are much shorter than those
    // of the namespaces.
    serverIf = "nxs" + id;
    clientIf = "nxc" + id;
}

void NamespacePair::RemoveLeftovers() {
    std::error_code error;
    // With the error code overload, a missing /run/netns gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("noxdhcp-", 0) != 0 || name.size() < 11) continue;
        // Both prefixes, "noxdhcp-s-" and "noxdhcp-c-", are 10 characters long, so
        // "noxdhcp-s-1234" yields "1234". Names with anything but digits there are left alone.
        const std::string pid = name.substr(10);
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // Signal 0 delivers nothing and only tests for the process. Only ESRCH proves that it is
        // gone; any other error keeps the namespace.
        if (::kill(pid_t(std::stol(pid)), 0) == 0 || errno != ESRCH) continue;
        Ip({"netns", "del", name});
    }
}

bool NamespacePair::Up() {
    RemoveLeftovers();
    // Set before the first command, so that Down also clears away what a chain that failed halfway
    // has made.
    made_ = true;
    // The order matters: an interface loses its addresses when it moves to another namespace, so
    // they are assigned after the move. The first command that fails ends the chain.
    return Ip({"netns", "add", serverNs}) && Ip({"netns", "add", clientNs}) &&
           Ip({"link", "add", serverIf, "type", "veth", "peer", "name", clientIf}) &&
           Ip({"link", "set", serverIf, "netns", serverNs}) && Ip({"link", "set", clientIf, "netns", clientNs}) &&
           Ip({"-n", serverNs, "addr", "add", std::string(kNetServerAddress) + "/24", "dev", serverIf}) &&
           Ip({"-n", clientNs, "addr", "add", std::string(kNetClientAddress) + "/24", "dev", clientIf}) &&
           Ip({"-n", serverNs, "link", "set", "lo", "up"}) && Ip({"-n", serverNs, "link", "set", serverIf, "up"}) &&
           Ip({"-n", clientNs, "link", "set", clientIf, "up"});
}

void NamespacePair::Down() {
    if (!made_) return;
    made_ = false;
    // Matters when Up failed before the server end was moved and the pair still sits in the
    // caller's namespace. After the move this finds nothing there, and the result is ignored.
    Ip({"link", "del", serverIf});
    Ip({"netns", "del", serverNs});
    Ip({"netns", "del", clientNs});
}

DhcpServer::DhcpServer(const std::string& folder, const std::string& ns, const std::string& iface,
                       const std::string& option)
    : folder_(folder) {
    std::ofstream conf(folder + "/dnsmasq.conf", std::ios::trunc);
    // port=0 turns off the DNS part of dnsmasq and leaves DHCP. The log file named here is the one
    // Log reads.
    conf << "port=0\nno-resolv\nno-hosts\nuser=root\nbind-interfaces\ninterface=" << iface
         << "\ndhcp-range=10.231.0.100,10.231.0.200,255.255.255.0,1h\ndhcp-authoritative\n"
         << "dhcp-leasefile=" << folder << "/leases\npid-file=" << folder << "/dnsmasq.pid\n"
         << "log-facility=" << folder << "/dnsmasq.log\nlog-dhcp\n"
         << option << "\n";
    // Closing flushes the file before the child reads it.
    conf.close();
    const std::string program = FindTool("dnsmasq");
    const std::string confArg = "--conf-file=" + folder + "/dnsmasq.conf";
    // The child turns into dnsmasq itself and stays in the foreground, so pid_ is the server's own
    // process id, the one the destructor signals.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies takes its server along
        if (!EnterNamespace(ns)) ::_exit(126);
        ::execl(program.c_str(), program.c_str(), "--keep-in-foreground", confArg.c_str(), (char*)nullptr);
        ::_exit(127);
    }
}

DhcpServer::~DhcpServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool DhcpServer::Ready() const {
    // Up to 200 rounds of 50 ms, about 10 seconds. After a failed fork pid_ is -1 and the answer
    // is false at once.
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
        if (Log().find("DHCP, IP range") != std::string::npos) return true;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
        ::usleep(50 * 1000);
    }
    return false;
}

std::string DhcpServer::Log() const {
    // Reads the whole file anew on each call; a log that does not exist yet gives an empty string.
    std::ifstream in(folder_ + "/dnsmasq.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace nox_test
