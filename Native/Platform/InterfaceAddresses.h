// IPv4 addresses and default routes of the network interfaces of the calling
// thread's network namespace, changed through rtnetlink. Addresses are in
// network byte order (as in_addr.s_addr holds them), prefixes in bits.
// Nothing else of an interface (its link state, its IPv6 addresses, other
// routes) is changed. Safe across threads: every call has a socket of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct Ipv4Address {
    uint32_t address = 0;  // network byte order
    int prefix = 0;        // 0..32
};

// The dotted text of an address ("10.0.0.5") and back; false for text that is
// not one.
std::string Ipv4Text(uint32_t address);
bool ParseIpv4(const std::string& text, uint32_t* address);
// The prefix of a dotted subnet mask ("255.255.255.0": 24); false for text
// that is no mask or a mask whose bits are not contiguous.
bool ParseIpv4Mask(const std::string& text, int* prefix);

// Adds the address with its prefix to the interface, or refreshes it when it
// is there already. False when the kernel refuses it.
bool AddIpv4Address(unsigned interfaceIndex, const Ipv4Address& address);
// Removes the address from the interface; true also when it was not there.
bool RemoveIpv4Address(unsigned interfaceIndex, const Ipv4Address& address);
// The IPv4 addresses the interface holds now, in the kernel's order.
std::vector<Ipv4Address> Ipv4AddressesOf(const std::string& interfaceName);
// Replaces the main table's IPv4 default route through the interface with
// one through gateway at that metric.
bool SetIpv4DefaultRoute(unsigned interfaceIndex, uint32_t gateway, uint32_t metric);

}  // namespace plat
