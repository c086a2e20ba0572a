/*
 * Parses and normalises address text and asks the system resolver for names and IPv4 addresses.
 * Wide strings are converted to UTF-8 for the socket library and its answers are converted back.
 * The two forward lookups share one helper, whose result list they copy from and then free; the
 * reverse lookup fills a local buffer instead.
 */
#include "HostNames.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "Errors.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

bool ParseDottedIPv4(const std::wstring& text, BYTE octets[4]) {
    const std::string narrow = ToUtf8(text);
    // The C call stops at the first NUL, so text with an embedded NUL would be accepted on the
    // strength of its first part alone.
    if (narrow.empty() || narrow.size() != std::strlen(narrow.c_str())) return false;
    in_addr addr{};
    if (::inet_aton(narrow.c_str(), &addr) == 0) return false;
    if (addr.s_addr == INADDR_NONE) return false;
    std::memcpy(octets, &addr.s_addr, 4);  // network order: the first octet first
    return true;
}

bool CanonicalIPv6(const std::wstring& text, std::wstring* canonical, std::wstring* zone) {
    // Without a percent sign the position is npos and the whole text is the address. "fe80::1%4"
    // splits into "fe80::1" and the zone "4", without the sign; the zone itself is not checked.
    const size_t percent = text.find(L'%');
    const std::string address = ToUtf8(text.substr(0, percent));
    if (address.empty() || address.size() != std::strlen(address.c_str())) return false;
    in6_addr addr{};
    if (::inet_pton(AF_INET6, address.c_str(), &addr) != 1) return false;
    char out[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET6, &addr, out, sizeof out)) return false;
    // Either output may be null when the caller only wants the check or the other part.
    if (canonical) *canonical = FromUtf8(out);
    if (zone) *zone = percent == std::wstring::npos ? std::wstring() : text.substr(percent + 1);
    return true;
}

namespace {

// The resolver's IPv4 answers for name (the caller frees them with
// freeaddrinfo); ERROR_BAD_NETPATH when it has none.
DWORD ResolveIPv4(const std::string& name, int flags, int socketType, addrinfo** result) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = flags;
    hints.ai_socktype = socketType;
    *result = nullptr;
    // On failure the caller gets no list and has nothing to free.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, result) != 0 || !*result) return ERROR_BAD_NETPATH;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD GetOfficialHostName(const std::wstring& name, std::wstring* official) {
    const std::string narrow = ToUtf8(name);
    if (narrow.empty() || !official) return ERROR_INVALID_PARAMETER;
    addrinfo* result = nullptr;
    if (DWORD rc = ResolveIPv4(narrow, AI_CANONNAME, 0, &result)) return rc;
    // Copied before the list is freed, because ai_canonname points into it. Without a canonical
    // name, the name asked for is returned.
    const std::string canonical = result->ai_canonname ? result->ai_canonname : narrow;
    ::freeaddrinfo(result);
    *official = FromUtf8(canonical);
    return ERROR_SUCCESS;
}

DWORD GetHostNameOfAddress(const BYTE octets[4], std::wstring* official) {
    if (!octets || !official) return ERROR_INVALID_PARAMETER;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr.s_addr, octets, 4);
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes an address without a name an error; otherwise the call would succeed with
    // the address's digits as the name.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) !=
        0)
        return ERROR_BAD_NETPATH;
    *official = FromUtf8(host);
    return ERROR_SUCCESS;
}

DWORD GetHostAddresses(const std::wstring& name, std::vector<std::wstring>* addresses) {
    const std::string narrow = ToUtf8(name);
    if (narrow.empty() || !addresses) return ERROR_INVALID_PARAMETER;
    addrinfo* result = nullptr;
    // Naming one socket type keeps the resolver from listing the same address once for each type.
    if (DWORD rc = ResolveIPv4(narrow, 0, SOCK_STREAM, &result)) return rc;
    for (const addrinfo* a = result; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) addresses->push_back(FromUtf8(text));
    }
    ::freeaddrinfo(result);
    return ERROR_SUCCESS;
}

}  // namespace plat
