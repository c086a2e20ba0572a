// Host names and addresses: this machine's name, the official (canonical)
// name of a host by name or by IPv4 address, and the dotted IPv4 form, as the
// socket library's gethostbyname, gethostbyaddr and inet_addr answer them.
// Lookups use the host's resolver (files, then DNS) and may block for its
// time-outs; nothing else of the network is touched.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

namespace plat {

// inet_addr: true and the four octets (first octet first) for an IPv4 address
// in dotted form ("a.b.c.d", also the shorter forms "a.b.c", "a.b", "a" and
// octal or hexadecimal parts). "255.255.255.255" is refused, as inet_addr
// cannot tell it from its failure value.
bool ParseDottedIPv4(const std::wstring& text, BYTE octets[4]);
// inet_pton and inet_ntop of an IPv6 address: true and the address's own
// canonical text (lower case, the longest run of zero groups as "::", no
// leading zeros: "fe80:0:0:0::1" gives "fe80::1") with its zone ("%4",
// "%eth0") as it came; false for any text that is no IPv6 address.
bool CanonicalIPv6(const std::wstring& text, std::wstring* canonical, std::wstring* zone);
// gethostbyname: 0 and the official name of a host name; ERROR_BAD_NETPATH
// when it cannot be resolved; ERROR_INVALID_PARAMETER for an empty name.
DWORD GetOfficialHostName(const std::wstring& name, std::wstring* official);
// gethostbyaddr: 0 and the official name of an IPv4 address; ERROR_BAD_NETPATH
// when the address has no name.
DWORD GetHostNameOfAddress(const BYTE octets[4], std::wstring* official);
// gethostbyname: 0 and the IPv4 addresses of a host name in dotted form, in
// the resolver's order (appended); ERROR_BAD_NETPATH when it cannot be
// resolved; ERROR_INVALID_PARAMETER for an empty name.
DWORD GetHostAddresses(const std::wstring& name, std::vector<std::wstring>* addresses);

}  // namespace plat
