// udhcpc is started with -b: it asks in the foreground until it has a lease
// or has sent its first requests, then forks into the background, where it
// rewrites the pid file with its new id and renews the lease until it is
// told to end. -R makes its end a release: it tells the server and runs the
// hook's "deconfig", which removes the address. Our hook, not udhcpc's
// default script, handles the events, so the resolver configuration and the
// other interfaces stay as they are.
//
// The background process is nobody's child here: whether it runs is read
// from /proc (its command line names our pid file; a process that ended, or
// an unrelated one that took its id, does not).
#include "DhcpClient.h"

#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "DataRoot.h"
#include "Errors.h"
#include "Files.h"
#include "InterfaceAddresses.h"
#include "Module.h"
#include "ProcessStart.h"
#include "SysfsFiles.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {
namespace {

constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kBackgroundWait = std::chrono::seconds(2);
constexpr auto kPoll = std::chrono::milliseconds(20);

// A Linux interface name: 1 to 15 characters, no separator, blank or colon.
bool IsInterfaceName(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    for (char c : name)
        if (c <= ' ' || c > '~' || c == '/' || c == ':') return false;
    return true;
}

std::string ClientFile(const std::string& interfaceName, const char* suffix) {
    return DataRootFolder("dhcp") + "/" + interfaceName + suffix;
}

std::string HookProgram() {
    return ToUtf8(GetModuleFolderOfAddress(reinterpret_cast<const void*>(&StartDhcpClient))) + "/DhcpLeaseHook";
}

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The first 4 KiB of a file (a pid file, a lease record, a process's command
// line).
std::string ReadSmallFile(const std::string& path) {
    std::string text;
    (void)sysfs::ReadProcFile(path, &text, 4096);
    return text;
}

// The pid file's process id; 0 when there is none.
pid_t PidOf(const std::string& pidFile) {
    const std::string text = ReadSmallFile(pidFile);
    char* end = nullptr;
    const long pid = std::strtol(text.c_str(), &end, 10);
    if (pid <= 0 || pid > (1L << 22) || end == text.c_str()) return 0;
    return static_cast<pid_t>(pid);
}

// True when the process runs udhcpc with this pid file (a zombie's command
// line is empty).
bool IsOurClient(pid_t pid, const std::string& pidFile) {
    if (pid <= 0) return false;
    const std::string cmdline = ReadSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::istringstream in(cmdline);
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    bool applet = false, file = false;
    for (size_t i = 0; i < args.size(); ++i) {
        applet = applet || args[i] == "udhcpc";
        file = file || (args[i] == "-p" && i + 1 < args.size() && args[i + 1] == pidFile);
    }
    return applet && file;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

struct LeaseRecord {
    Ipv4Address address;
    bool valid = false;
};

LeaseRecord ReadLease(const std::string& interfaceName) {
    LeaseRecord r;
    std::istringstream in(ReadSmallFile(ClientFile(interfaceName, ".lease")));
    bool haveAddress = false, havePrefix = false;
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name == "address") haveAddress = ParseIpv4(value, &r.address.address);
        if (name == "prefix") {
            char* end = nullptr;
            const long prefix = std::strtol(value.c_str(), &end, 10);
            havePrefix = end != value.c_str() && *end == '\0' && prefix >= 0 && prefix <= 32;
            r.address.prefix = static_cast<int>(prefix);
        }
    }
    r.valid = haveAddress && havePrefix;
    return r;
}

// The characters of address lists and numbers that go into the record.
std::string RecordText(const std::string& text) {
    std::string out;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == ' ') out += c;
    return out;
}

void RemoveFile(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace

bool DhcpClientInstalled() { return Executable(kDhcpClientProgram) && Executable(HookProgram()); }

bool DhcpClientRunning(const std::string& interfaceName) {
    if (!IsInterfaceName(interfaceName)) return false;
    const std::string pidFile = ClientFile(interfaceName, ".pid");
    return IsOurClient(PidOf(pidFile), pidFile);
}

DWORD StopDhcpClient(const std::string& interfaceName) {
    if (!IsInterfaceName(interfaceName)) return ERROR_INVALID_NAME;
    const std::string pidFile = ClientFile(interfaceName, ".pid");
    const pid_t pid = PidOf(pidFile);
    if (IsOurClient(pid, pidFile)) {
        ::kill(pid, SIGTERM);
        if (!WaitUntil([&] { return !IsOurClient(pid, pidFile); }, kStopWait)) {
            ::kill(pid, SIGKILL);
            if (!WaitUntil([&] { return !IsOurClient(pid, pidFile); }, kStopWait)) return ERROR_GEN_FAILURE;
        }
    }
    // A client that was killed left its address behind.
    const LeaseRecord lease = ReadLease(interfaceName);
    if (const unsigned index = ::if_nametoindex(interfaceName.c_str()); lease.valid && index != 0)
        (void)RemoveIpv4Address(index, lease.address);
    RemoveFile(ClientFile(interfaceName, ".lease"));
    RemoveFile(pidFile);
    RemoveFile(ClientFile(interfaceName, ".log"));
    return ERROR_SUCCESS;
}

DWORD StartDhcpClient(const std::string& interfaceName) {
    if (!IsInterfaceName(interfaceName)) return ERROR_INVALID_NAME;
    if (::if_nametoindex(interfaceName.c_str()) == 0) return ERROR_NOT_FOUND;
    if (!DhcpClientInstalled()) return ERROR_NOT_SUPPORTED;
    DWORD rc = StopDhcpClient(interfaceName);
    if (rc) return rc;
    const std::string pidFile = ClientFile(interfaceName, ".pid");
    ProcessStart start;
    start.program = FromUtf8(kDhcpClientProgram);
    for (const std::string& a :
         {std::string("udhcpc"), std::string("-i"), interfaceName, std::string("-p"), pidFile, std::string("-s"),
          HookProgram(), std::string("-b"), std::string("-R"), std::string("-B"), std::string("-t"), std::string("3"),
          std::string("-T"), std::string("1"), std::string("-A"), std::string("10")})
        start.args.push_back(FromUtf8(a));
    start.outputFile = FromUtf8(ClientFile(interfaceName, ".log"));
    DWORD pid = 0, exitCode = 0;
    if ((rc = StartProcess(start, &pid))) return rc;
    // The foreground process ends when the client goes to the background.
    if ((rc = WaitProcess(pid, &exitCode))) return rc;
    if (exitCode != 0 || !WaitUntil([&] { return IsOurClient(PidOf(pidFile), pidFile); }, kBackgroundWait)) {
        // Nothing of a failed start runs on; its log stays for the reader.
        if (const pid_t late = PidOf(pidFile); IsOurClient(late, pidFile)) ::kill(late, SIGKILL);
        return ERROR_GEN_FAILURE;
    }
    return ERROR_SUCCESS;
}

int ApplyDhcpLeaseEvent(const DhcpLeaseEvent& event) {
    if (!IsInterfaceName(event.interfaceName)) return 1;
    const unsigned index = ::if_nametoindex(event.interfaceName.c_str());
    if (index == 0) return 1;
    const std::string record = ClientFile(event.interfaceName, ".lease");
    const LeaseRecord earlier = ReadLease(event.interfaceName);
    if (event.event == "deconfig") {
        if (earlier.valid && !RemoveIpv4Address(index, earlier.address)) return 1;
        RemoveFile(record);
        return 0;
    }
    if (event.event != "bound" && event.event != "renew") return 0;
    Ipv4Address leased;
    if (!ParseIpv4(event.ip, &leased.address) || !ParseIpv4Mask(event.subnet, &leased.prefix)) return 1;
    if (earlier.valid && (earlier.address.address != leased.address || earlier.address.prefix != leased.prefix) &&
        !RemoveIpv4Address(index, earlier.address))
        return 1;
    if (!AddIpv4Address(index, leased)) return 1;
    std::istringstream routers(event.router);
    std::string first;
    uint32_t gateway = 0;
    if ((routers >> first) && ParseIpv4(first, &gateway) && !SetIpv4DefaultRoute(index, gateway, 0)) return 1;
    const std::string text = "address=" + Ipv4Text(leased.address) + "\nprefix=" + std::to_string(leased.prefix) +
                             "\nrouter=" + RecordText(event.router) + "\ndns=" + RecordText(event.dns) +
                             "\nlease=" + RecordText(event.lease) + "\n";
    return WriteFileAtomic(FromUtf8(record), text, 0600) == ERROR_SUCCESS ? 0 : 1;
}

}  // namespace plat
