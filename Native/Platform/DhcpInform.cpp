#include "DhcpInform.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "Coding.h"
#include "DataRoot.h"
#include "Errors.h"
#include "NameResolver.h"
#include "Text.h"
#include "UniqueFd.h"

#pragma GCC visibility pop

namespace plat {

namespace {

// The fixed part of a DHCP message (RFC 2131, 2), offsets in bytes.
constexpr size_t kOp = 0;            // 1 request, 2 reply
constexpr size_t kHardwareType = 1;  // ARP hardware type, 1 Ethernet
constexpr size_t kHardwareLength = 2;
constexpr size_t kXid = 4;      // big-endian
constexpr size_t kCiaddr = 12;  // the client's own address
constexpr size_t kChaddr = 28;  // 16 bytes of client hardware address
constexpr size_t kSname = 44;   // 64 bytes, options when overloaded
constexpr size_t kSnameBytes = 64;
constexpr size_t kFile = 108;  // 128 bytes, options when overloaded
constexpr size_t kFileBytes = 128;
constexpr size_t kCookie = 236;
constexpr size_t kOptions = 240;
constexpr size_t kMinMessage = 300;  // a BOOTP message is padded to at least this
constexpr uint8_t kMagicCookie[4] = {99, 130, 83, 99};

constexpr uint8_t kOptPad = 0;
constexpr uint8_t kOptEnd = 255;
constexpr uint8_t kOptOverload = 52;
constexpr uint8_t kOptMessageType = 53;
constexpr uint8_t kOptParameterList = 55;
constexpr uint8_t kOptMaxMessage = 57;
constexpr uint8_t kOptProxyScript = 252;

constexpr uint8_t kDhcpInform = 8;
constexpr uint8_t kDhcpAck = 5;

constexpr uint16_t kServerPort = 67;
constexpr uint16_t kClientPort = 68;
constexpr size_t kMaxHardware = 16;
constexpr int kTries = 2;

struct Options {
    int messageType = -1;
    int overload = 0;
    bool hasProxyScript = false;
    std::string proxyScript;  // the concatenation of every option 252 (RFC 3396)
};

// Reads the options of bytes [at, end) of packet up to their end option.
// False when an option runs past the field or the field has no end option.
bool ReadOptions(std::span<const uint8_t> packet, size_t at, size_t end, bool mainField, Options* out) {
    while (at < end) {
        const uint8_t code = packet[at];
        if (code == kOptPad) {
            ++at;
            continue;
        }
        if (code == kOptEnd) return true;
        if (end - at < 2) return false;
        const size_t length = packet[at + 1];
        if (end - at - 2 < length) return false;
        const uint8_t* value = packet.data() + at + 2;
        if (code == kOptMessageType && length == 1) out->messageType = value[0];
        if (code == kOptOverload && length == 1 && mainField) out->overload = value[0];
        if (code == kOptProxyScript) {
            out->hasProxyScript = true;
            out->proxyScript.append(reinterpret_cast<const char*>(value), length);
        }
        at += 2 + length;
    }
    return false;  // no end option
}

bool UsableUrl(std::string text, std::string* url) {
    while (!text.empty() && text.back() == '\0') text.pop_back();  // servers often count a C string's NUL
    if (text.empty() || text.size() > kMaxDhcpProxyUrl) return false;
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    const std::string_view view(text);
    size_t after = 0;
    if (EqualsNoCaseA(view.substr(0, 7), "http://"))
        after = 7;
    else if (EqualsNoCaseA(view.substr(0, 8), "https://"))
        after = 8;
    else
        return false;
    if (text.size() == after || text[after] == '/') return false;  // no host
    *url = std::move(text);
    return true;
}

// True and the options of packet when it is a whole DHCPACK to the message
// with transaction id xid from the client of that hardware address.
bool ReadAnswer(std::span<const uint8_t> packet, uint32_t xid, std::span<const uint8_t> hardware, Options* out) {
    if (packet.size() < kOptions || hardware.empty() || hardware.size() > kMaxHardware) return false;
    if (packet[kOp] != 2 || LoadBe<uint32_t>(packet.data() + kXid) != xid) return false;
    if (packet[kHardwareLength] != hardware.size() ||
        !std::equal(hardware.begin(), hardware.end(), packet.begin() + kChaddr))
        return false;
    if (!std::equal(std::begin(kMagicCookie), std::end(kMagicCookie), packet.begin() + kCookie)) return false;
    Options& options = *out;
    if (!ReadOptions(packet, kOptions, packet.size(), true, &options)) return false;
    // Overloaded fields are read after the options field: file, then sname.
    if (options.overload & ~3) return false;
    if ((options.overload & 1) && !ReadOptions(packet, kFile, kFile + kFileBytes, false, &options)) return false;
    if ((options.overload & 2) && !ReadOptions(packet, kSname, kSname + kSnameBytes, false, &options)) return false;
    return options.messageType == kDhcpAck;
}

struct Interface {
    std::string name;
    in_addr address{};
    uint8_t hardwareType = 0;
    std::vector<uint8_t> hardware;
};

// The interfaces that are asked: up, not the loopback, with an IPv4 address
// and a hardware address; in a data root with a look-up table only those
// the table's folder names.
std::vector<Interface> InterfacesToAsk() {
    std::vector<Interface> found;
    std::vector<std::pair<std::string, std::string>> table;
    std::set<std::string> allowed;
    const bool closed = DiscoveryNameTable(&table);
    if (closed) {
        std::ifstream in(DataRoot() + "/resolver/dhcp-interfaces");
        std::string line;
        while (in && std::getline(in, line)) {
            line = TrimBlanks(line);
            if (!line.empty()) allowed.insert(line);
        }
        if (allowed.empty()) return found;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    std::map<std::string, Interface> byName;
    std::vector<std::string> order;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_name) continue;
        if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
        const std::string name = a->ifa_name;
        if (closed && !allowed.count(name)) continue;
        if (!byName.count(name)) order.push_back(name);
        Interface& entry = byName[name];
        entry.name = name;
        if (a->ifa_addr->sa_family == AF_INET && entry.address.s_addr == 0) {
            entry.address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        } else if (a->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            if (link->sll_halen > 0 && link->sll_halen <= std::min(kMaxHardware, sizeof link->sll_addr)) {
                entry.hardwareType = static_cast<uint8_t>(link->sll_hatype);
                entry.hardware.assign(link->sll_addr, link->sll_addr + link->sll_halen);
            }
        }
    }
    ::freeifaddrs(list);
    for (const std::string& name : order) {
        const Interface& entry = byName[name];
        if (entry.address.s_addr != 0 && !entry.hardware.empty()) found.push_back(entry);
    }
    return found;
}

std::vector<uint8_t> InformMessage(const Interface& card, uint32_t xid) {
    std::vector<uint8_t> message(kOptions, 0);
    message[kOp] = 1;
    message[kHardwareType] = card.hardwareType;
    message[kHardwareLength] = static_cast<uint8_t>(card.hardware.size());
    StoreBe<uint32_t>(message.data() + kXid, xid);
    std::memcpy(message.data() + kCiaddr, &card.address, 4);
    std::memcpy(message.data() + kChaddr, card.hardware.data(), card.hardware.size());
    std::memcpy(message.data() + kCookie, kMagicCookie, 4);
    const uint8_t options[] = {
        kOptMessageType,   1, kDhcpInform, kOptMaxMessage,  2, 0x05, 0xDC,  // 1500
        kOptParameterList, 2, 15,          kOptProxyScript,                 // domain name, proxy script
        kOptEnd,
    };
    message.insert(message.end(), std::begin(options), std::end(options));
    if (message.size() < kMinMessage) message.resize(kMinMessage, kOptPad);
    return message;
}

struct Question {
    Interface card;
    UniqueFd socket;
    uint32_t xid = 0;
    std::vector<uint8_t> message;
    bool done = false;
};

// A socket on port 68 of card alone, ready to broadcast. The wildcard
// address receives an answer sent to the broadcast address as well; where
// another DHCP client holds the wildcard port the card's own address is
// taken (the server answers an INFORM to that address).
UniqueFd OpenSocket(const Interface& card) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fd;
    const int on = 1;
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_BINDTODEVICE, card.name.c_str(), socklen_t(card.name.size())) != 0)
        return UniqueFd();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kClientPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        local.sin_addr = card.address;
        if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return UniqueFd();
    }
    return fd;
}

bool Send(const Question& q) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(kServerPort);
    server.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    return ::sendto(q.socket.Get(), q.message.data(), q.message.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                    sizeof server) == static_cast<ssize_t>(q.message.size());
}

uint32_t NewXid() {
    uint32_t xid = 0;
    if (::getrandom(&xid, sizeof xid, GRND_NONBLOCK) != sizeof xid)
        xid = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return xid;
}

// Reads every waiting datagram of q; true and the URL when one answers it.
bool Receive(Question& q, std::string* url) {
    uint8_t buffer[4096];
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got =
            ::recvfrom(q.socket.Get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) return false;  // nothing more waiting (or the socket failed: the wait ends it)
        if (fromLength < sizeof from || from.sin_family != AF_INET || ntohs(from.sin_port) != kServerPort) continue;
        Options options;
        if (!ReadAnswer(std::span<const uint8_t>(buffer, size_t(got)), q.xid, q.card.hardware, &options)) continue;
        q.done = true;  // our DHCPACK: with or without a URL, this interface has answered
        if (options.hasProxyScript && UsableUrl(std::move(options.proxyScript), url)) return true;
    }
}

}  // namespace

bool ProxyUrlOfDhcpAnswer(std::span<const uint8_t> packet, uint32_t xid, std::span<const uint8_t> hardware,
                          std::string* url) {
    Options options;
    if (!ReadAnswer(packet, xid, hardware, &options) || !options.hasProxyScript) return false;
    return UsableUrl(std::move(options.proxyScript), url);
}

DWORD DhcpProxyScriptUrl(std::string* url) {
    if (!url) return ERROR_INVALID_PARAMETER;
    std::vector<Question> questions;
    for (Interface& card : InterfacesToAsk()) {
        Question q;
        q.socket = OpenSocket(card);
        if (!q.socket) continue;
        q.xid = NewXid();
        q.message = InformMessage(card, q.xid);
        q.card = std::move(card);
        questions.push_back(std::move(q));
    }
    using Clock = std::chrono::steady_clock;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        size_t waiting = 0;
        for (Question& q : questions) {
            if (q.done) continue;
            if (Send(q))
                ++waiting;
            else
                q.done = true;
        }
        if (waiting == 0) break;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kDhcpAnswerWaitMs);
        for (;;) {
            std::vector<pollfd> fds;
            std::vector<Question*> owners;
            for (Question& q : questions) {
                if (q.done) continue;
                fds.push_back(pollfd{q.socket.Get(), POLLIN, 0});
                owners.push_back(&q);
            }
            if (fds.empty()) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            const int ready = ::poll(fds.data(), fds.size(), int(left));
            if (ready < 0 && errno != EINTR) break;
            for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
                if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) owners[i]->done = true;
                if (!(fds[i].revents & POLLIN)) continue;
                if (Receive(*owners[i], url)) return ERROR_SUCCESS;
            }
        }
    }
    return ERROR_NOT_FOUND;
}

}  // namespace plat
