// Queries go through the resolver library's res_nquery on a private resolver
// state, so no other thread's state is touched; answers are parsed with its
// bounded message parser.
#include "Dns.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <vector>

#include "Errors.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

DWORD ParseDnsAnswerA(const BYTE* message, size_t length, std::vector<Ipv4Address>* addresses) {
    if (!message || !addresses) return ERROR_INVALID_PARAMETER;
    ns_msg msg;
    if (ns_initparse(message, static_cast<int>(length), &msg) != 0) return DNS_ERROR_BAD_PACKET;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return DNS_ERROR_BAD_PACKET;
        if (ns_rr_type(rr) != ns_t_a || ns_rr_class(rr) != ns_c_in) continue;
        if (ns_rr_rdlen(rr) != 4) return DNS_ERROR_BAD_PACKET;
        Ipv4Address a{};
        std::memcpy(a.data(), ns_rr_rdata(rr), 4);
        addresses->push_back(a);
    }
    return ERROR_SUCCESS;
}

DWORD DnsQueryA(const std::wstring& name, std::vector<Ipv4Address>* addresses) {
    if (name.empty() || !addresses) return ERROR_INVALID_PARAMETER;
    struct __res_state state {};
    if (res_ninit(&state) != 0) return DNS_ERROR_RCODE_SERVER_FAILURE;
    std::vector<BYTE> answer(65535);
    std::string host = ToUtf8(name);
    int len = res_nquery(&state, host.c_str(), ns_c_in, ns_t_a, answer.data(), static_cast<int>(answer.size()));
    int herr = state.res_h_errno;
    res_nclose(&state);
    if (len < 0) {
        switch (herr) {
            case HOST_NOT_FOUND:
                return DNS_ERROR_RCODE_NAME_ERROR;
            case NO_DATA:
                return DNS_INFO_NO_RECORDS;
            case TRY_AGAIN:
                return ERROR_TIMEOUT;
            default:
                return DNS_ERROR_RCODE_SERVER_FAILURE;
        }
    }
    std::vector<Ipv4Address> found;
    DWORD rc = ParseDnsAnswerA(answer.data(), static_cast<size_t>(len), &found);
    if (rc != ERROR_SUCCESS) return rc;
    addresses->insert(addresses->end(), found.begin(), found.end());
    return ERROR_SUCCESS;
}

std::wstring Ipv4ToText(const Ipv4Address& a) { return Format(L"%u.%u.%u.%u", a[0], a[1], a[2], a[3]); }

}  // namespace plat
