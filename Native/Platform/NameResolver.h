// The name look-ups of proxy discovery. They normally go to the host's
// resolver (files, then DNS). A data root that holds the table
// "resolver/hosts" answers from that table alone and never asks the
// network: each line names an IPv4 address and the host names that have it,
// as in a hosts file ("127.0.0.1 wpad.corp.example"), '#' starts a comment.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "WinTypes.h"

namespace plat {

// 0 and the IPv4 addresses of name in dotted form (appended, in table or
// resolver order); ERROR_BAD_NETPATH when the name has none;
// ERROR_INVALID_PARAMETER for an empty name.
DWORD ResolveDiscoveryName(const std::wstring& name, std::vector<std::string>* addresses);

// True and the table's (name, address) pairs, names in lower case, when the
// data root holds a look-up table.
bool DiscoveryNameTable(std::vector<std::pair<std::string, std::string>>* entries);

// Reverse look-ups in the same table, whose lines may also name IPv6
// addresses: true when the data root holds a table, with *name the first
// name of the binary address (4 bytes for AF_INET, 16 for AF_INET6), or
// empty when the table has none for it.
bool TableReverseName(int family, const void* address, std::wstring* name);

// The lines of the data root's resolver table "resolver/<name>", each cut at
// its '#'; false when the data root holds no such table. The tables are small
// and written by whoever owns the data root: a larger one is present and has
// no lines.
bool ResolverTableLines(const std::string& name, std::vector<std::string>* lines);

}  // namespace plat
