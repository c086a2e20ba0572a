// DNS queries of address records (DnsQuery_W of type A with the DNS servers
// only): the question goes to the name servers of the host's resolver
// configuration; the hosts file and other name services are not asked.
// Service records (type SRV) the same way, except that a data root holding
// the table "resolver/srv" answers them from that table alone: one record a
// line, "<name> <priority> <weight> <port> <target>", '#' starts a comment.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "WinTypes.h"

constexpr DWORD DNS_ERROR_RCODE_FORMAT_ERROR = 9001;
constexpr DWORD DNS_ERROR_RCODE_SERVER_FAILURE = 9002;
constexpr DWORD DNS_ERROR_RCODE_NAME_ERROR = 9003;
constexpr DWORD DNS_ERROR_RCODE_REFUSED = 9005;
constexpr DWORD DNS_ERROR_BAD_PACKET = 9502;
constexpr DWORD DNS_INFO_NO_RECORDS = 9501;

namespace plat {

using Ipv4Address = std::array<BYTE, 4>;

// The A records of the answer to name, in answer order (records of other
// types, CNAME among them, are skipped). 0; DNS_ERROR_RCODE_NAME_ERROR for a
// name that does not exist; DNS_INFO_NO_RECORDS when the name has no address;
// DNS_ERROR_RCODE_SERVER_FAILURE or ERROR_TIMEOUT when no server answers;
// ERROR_INVALID_PARAMETER for an empty name.
DWORD DnsQueryA(const std::wstring& name, std::vector<Ipv4Address>* addresses);

// The A records of one DNS answer message (the answer section, bounded by
// the message); DNS_ERROR_BAD_PACKET for a message that does not parse.
DWORD ParseDnsAnswerA(const BYTE* message, size_t length, std::vector<Ipv4Address>* addresses);

// One service record: where the service of a name is offered.
struct DnsSrvRecord {
    WORD priority = 0;
    WORD weight = 0;
    WORD port = 0;
    std::wstring target;
};

// The SRV records of name (names ignore case), the lowest priority first and,
// within one priority, the highest weight first (answer order among equals).
// Codes as DnsQueryA's; a table that names none of name's records gives
// DNS_ERROR_RCODE_NAME_ERROR.
DWORD DnsQuerySrv(const std::wstring& name, std::vector<DnsSrvRecord>* records);

// The SRV records of one DNS answer message, in answer order;
// DNS_ERROR_BAD_PACKET for a message that does not parse.
DWORD ParseDnsAnswerSrv(const BYTE* message, size_t length, std::vector<DnsSrvRecord>* records);

// The dotted form of an IPv4 address ("10.0.0.1").
std::wstring Ipv4ToText(const Ipv4Address& address);

}  // namespace plat
