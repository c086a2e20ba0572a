// The proxy auto-configuration URL the local network's DHCP server hands
// out (option 252), asked for the way a client with an address already
// configured asks for its other settings: a DHCPINFORM message (RFC 2131,
// 3.4) whose parameter request list holds option 252.
//
// The message goes from port 68 of each interface that is up, not the
// loopback, and has an IPv4 address and a hardware address, to the
// broadcast address, port 67, on that interface alone. Answers count only
// when they come from port 67, are a DHCPACK and carry the message's
// transaction id and the interface's hardware address. All interfaces are
// asked at once; each waits at most kDhcpAnswerWaitMs for its answer, then
// asks once more and waits as long again, so a network without a server
// costs about two seconds, never more.
//
// A data root that holds the discovery look-up table (NameResolver.h) asks
// only the interfaces named in its "resolver/dhcp-interfaces" file (one
// name a line), and none without that file: a test never asks the networks
// of the machine it runs on.
//
// Sending from port 68 and binding to one interface need root (or the
// network administration capability): without it nothing is asked.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "WinTypes.h"

namespace plat {

constexpr int kDhcpAnswerWaitMs = 1000;

// The longest option 252 URL taken; a longer one is not a usable address.
constexpr size_t kMaxDhcpProxyUrl = 2048;

// 0 and the first usable option 252 URL an interface's DHCP server answered;
// ERROR_NOT_FOUND when no server answered with one (none answered, none
// could be asked, or the answers had no usable URL).
DWORD DhcpProxyScriptUrl(std::string* url);

// True and the URL of option 252 when packet is a DHCPACK to the message
// with transaction id xid from the client of that hardware address, holding
// an http or https URL of printable characters no longer than
// kMaxDhcpProxyUrl (trailing NULs dropped). The options field and the file
// and sname fields it overloads are read with every length checked: any
// option that runs past its field, a field without its end option, a
// message shorter than its fixed part, or a wrong cookie makes the answer
// unusable (false), as does an answer without option 252.
bool ProxyUrlOfDhcpAnswer(std::span<const uint8_t> packet, uint32_t xid, std::span<const uint8_t> hardware,
                          std::string* url);

}  // namespace plat
