// One rtnetlink request per call on a socket of its own, answered by the
// kernel's acknowledgement (NLM_F_ACK): its error field is 0 or a negated
// errno. Addresses are read with getifaddrs, which asks the same kernel.
#include "InterfaceAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "UniqueFd.h"

#pragma GCC visibility pop

namespace plat {
namespace {

// A request with room for a few attributes.
template <typename Body>
struct Message {
    // The kernel reads header, body and attributes as one block, so the three must stay in this
    // order. Attribute writes into attrs without checking the room: callers must stay within 64
    // bytes. The largest request here has three 4-byte attributes of 8 bytes each, 24 in all.
    nlmsghdr h;
    Body m;
    char attrs[64];
};

template <typename Body>
void Begin(Message<Body>* req, uint16_t type, uint16_t flags) {
    // Body fields that the callers do not set are sent as zero, and some requests rely on that.
    std::memset(req, 0, sizeof(*req));
    // Covers header and body only; Attribute extends the length, so Begin must run first.
    req->h.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    req->h.nlmsg_type = type;
    req->h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    // A fixed number is enough, as each socket carries a single request.
    req->h.nlmsg_seq = 1;
}

template <typename Body>
void Attribute(Message<Body>* req, unsigned short type, const void* data, size_t length) {
    // The attribute starts at the aligned end of the message so far. For an address request that
    // is 16 + 8 = 24; a 4-byte value takes 8 bytes, so the length becomes 32 and the next
    // attribute starts there.
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(req) + NLMSG_ALIGN(req->h.nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(a), data, length);
    req->h.nlmsg_len = NLMSG_ALIGN(req->h.nlmsg_len) + RTA_ALIGN(a->rta_len);
}

// Sends one request and waits for its acknowledgement: 0, or the errno the
// kernel answered (EIO when no acknowledgement came).
int Request(void* message, uint32_t length) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.Valid()) return errno;
    // The port id stays 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.Get(), message, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) return errno;
    char reply[4096];
    ssize_t n;
    do {
        n = ::recv(fd.Get(), reply, sizeof(reply), 0);
    } while (n < 0 && errno == EINTR);
    // Also catches a failed receive, where n is -1.
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return EIO;
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    if (h->nlmsg_type != NLMSG_ERROR) return EIO;
    // The kernel sends the errno negated, and 0 for success, so the sign is turned back.
    return -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
}

int AddressRequest(uint16_t type, uint16_t flags, unsigned interfaceIndex, const Ipv4Address& address) {
    Message<ifaddrmsg> req;
    Begin(&req, type, flags);
    req.m.ifa_family = AF_INET;
    req.m.ifa_prefixlen = static_cast<unsigned char>(address.prefix);
    req.m.ifa_index = interfaceIndex;
    // IFA_LOCAL is the interface's own address and IFA_ADDRESS the peer's on a point-to-point
    // link; giving both the same value describes an ordinary address without a peer.
    Attribute(&req, IFA_LOCAL, &address.address, sizeof(address.address));
    Attribute(&req, IFA_ADDRESS, &address.address, sizeof(address.address));
    return Request(&req, req.h.nlmsg_len);
}

}  // namespace

// The number is in network byte order, as in ParseIpv4 and the kernel's messages, so no conversion
// is needed.
std::string Ipv4Text(uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

bool ParseIpv4(const std::string& text, uint32_t* address) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *address = a.s_addr;
    return true;
}

bool ParseIpv4Mask(const std::string& text, int* prefix) {
    uint32_t mask = 0;
    if (!ParseIpv4(text, &mask)) return false;
    // In host order the first octet is on top, so a valid mask is a run of ones followed by zeros.
    const uint32_t bits = ntohl(mask);
    const int ones = __builtin_popcount(bits);
    if (ones != 32 && (bits << ones) != 0) return false;  // not contiguous
    *prefix = ones;
    return true;
}

bool AddIpv4Address(unsigned interfaceIndex, const Ipv4Address& address) {
    // Checked before the prefix is narrowed to one byte, where 256 would turn into 0.
    if (address.prefix < 0 || address.prefix > 32) return false;
    // With create and replace together, adding an address that is already there succeeds.
    return AddressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, interfaceIndex, address) == 0;
}

bool RemoveIpv4Address(unsigned interfaceIndex, const Ipv4Address& address) {
    if (address.prefix < 0 || address.prefix > 32) return false;
    const int error = AddressRequest(RTM_DELADDR, 0, interfaceIndex, address);
    // An address that is already gone counts as removed, so the call can be repeated.
    return error == 0 || error == EADDRNOTAVAIL;
}

std::vector<Ipv4Address> Ipv4AddressesOf(const std::string& interfaceName) {
    std::vector<Ipv4Address> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before its
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || interfaceName != i->ifa_name) continue;
        Ipv4Address a;
        a.address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        // Counting ones does not depend on byte order, so the mask needs no ntohl here.
        if (i->ifa_netmask)
            a.prefix = __builtin_popcount(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        out.push_back(a);
    }
    ::freeifaddrs(list);
    return out;
}

bool SetIpv4DefaultRoute(unsigned interfaceIndex, uint32_t gateway, uint32_t metric) {
    Message<rtmsg> req;
    Begin(&req, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
    req.m.rtm_family = AF_INET;
    req.m.rtm_table = RT_TABLE_MAIN;
    req.m.rtm_protocol = RTPROT_STATIC;
    req.m.rtm_scope = RT_SCOPE_UNIVERSE;
    req.m.rtm_type = RTN_UNICAST;
    Attribute(&req, RTA_GATEWAY, &gateway, sizeof(gateway));
    const uint32_t oif = interfaceIndex;
    Attribute(&req, RTA_OIF, &oif, sizeof(oif));
    // The metric is part of what identifies a route: a default route with the same metric is
    // replaced, while one with another metric stays beside it.
    Attribute(&req, RTA_PRIORITY, &metric, sizeof(metric));
    return Request(&req, req.h.nlmsg_len) == 0;
}

}  // namespace plat
