// Queries go through the resolver library's res_nquery on a private resolver
// state, so no other thread's state is touched; answers are parsed with its
// bounded message parser.
#include "Dns.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include "Errors.h"
#include "NameResolver.h"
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

DWORD ParseDnsAnswerSrv(const BYTE* message, size_t length, std::vector<DnsSrvRecord>* records) {
    if (!message || !records) return ERROR_INVALID_PARAMETER;
    ns_msg msg;
    if (ns_initparse(message, static_cast<int>(length), &msg) != 0) return DNS_ERROR_BAD_PACKET;
    const int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return DNS_ERROR_BAD_PACKET;
        if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in) continue;
        // Priority, weight and port, then the target's (compressed) name.
        const BYTE* data = ns_rr_rdata(rr);
        if (ns_rr_rdlen(rr) < 7) return DNS_ERROR_BAD_PACKET;
        DnsSrvRecord record;
        record.priority = static_cast<WORD>(ns_get16(data));
        record.weight = static_cast<WORD>(ns_get16(data + 2));
        record.port = static_cast<WORD>(ns_get16(data + 4));
        char target[NS_MAXDNAME];
        if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), data + 6, target, sizeof target) < 0)
            return DNS_ERROR_BAD_PACKET;
        record.target = FromUtf8(target);
        records->push_back(std::move(record));
    }
    return ERROR_SUCCESS;
}

namespace {

// Big enough for the answers asked for here; a longer one is cut by the
// resolver and fails to parse.
constexpr int kAnswerBytes = 65535;

// res_nquery of one type into answer; its length, or the error code.
DWORD Query(const std::wstring& name, int type, std::vector<BYTE>* answer, size_t* length) {
    struct __res_state state {};
    if (res_ninit(&state) != 0) return DNS_ERROR_RCODE_SERVER_FAILURE;
    answer->assign(kAnswerBytes, 0);
    const std::string host = ToUtf8(name);
    const int len = res_nquery(&state, host.c_str(), ns_c_in, type, answer->data(), kAnswerBytes);
    const int herr = state.res_h_errno;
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
    *length = static_cast<size_t>(len);
    return ERROR_SUCCESS;
}

// A trailing dot names the root; names compare without it.
std::wstring Bare(std::wstring name) {
    if (!name.empty() && name.back() == L'.') name.pop_back();
    return ToLower(name);
}

// The table's records of name; false when the data root holds no table.
bool TableSrvRecords(const std::wstring& name, std::vector<DnsSrvRecord>* records) {
    std::vector<std::string> lines;
    if (!ResolverTableLines("srv", &lines)) return false;
    const std::wstring wanted = Bare(name);
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string owner, target;
        unsigned priority = 0, weight = 0, port = 0;
        if (!(words >> owner >> priority >> weight >> port >> target)) continue;
        if (priority > 0xFFFF || weight > 0xFFFF || port == 0 || port > 0xFFFF) continue;
        if (Bare(FromUtf8(owner)) != wanted) continue;
        records->push_back({WORD(priority), WORD(weight), WORD(port), FromUtf8(target)});
    }
    return true;
}

}  // namespace

DWORD DnsQuerySrv(const std::wstring& name, std::vector<DnsSrvRecord>* records) {
    if (name.empty() || !records) return ERROR_INVALID_PARAMETER;
    std::vector<DnsSrvRecord> found;
    if (TableSrvRecords(name, &found)) {
        if (found.empty()) return DNS_ERROR_RCODE_NAME_ERROR;
    } else {
        std::vector<BYTE> answer;
        size_t length = 0;
        if (const DWORD rc = Query(name, ns_t_srv, &answer, &length)) return rc;
        if (const DWORD rc = ParseDnsAnswerSrv(answer.data(), length, &found)) return rc;
        if (found.empty()) return DNS_INFO_NO_RECORDS;
    }
    for (DnsSrvRecord& r : found) r.target = Bare(std::move(r.target));
    std::stable_sort(found.begin(), found.end(), [](const DnsSrvRecord& a, const DnsSrvRecord& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
    });
    records->insert(records->end(), found.begin(), found.end());
    return ERROR_SUCCESS;
}

DWORD DnsQueryA(const std::wstring& name, std::vector<Ipv4Address>* addresses) {
    if (name.empty() || !addresses) return ERROR_INVALID_PARAMETER;
    std::vector<BYTE> answer;
    size_t len = 0;
    if (const DWORD rc = Query(name, ns_t_a, &answer, &len)) return rc;
    std::vector<Ipv4Address> found;
    DWORD rc = ParseDnsAnswerA(answer.data(), len, &found);
    if (rc != ERROR_SUCCESS) return rc;
    addresses->insert(addresses->end(), found.begin(), found.end());
    return ERROR_SUCCESS;
}

std::wstring Ipv4ToText(const Ipv4Address& a) { return Format(L"%u.%u.%u.%u", a[0], a[1], a[2], a[3]); }

}  // namespace plat
