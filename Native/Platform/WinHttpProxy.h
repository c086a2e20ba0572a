// The proxy answers of the HTTP client service: the proxy for a URL found by
// automatic discovery or by a given auto-configuration script, and the
// machine's default proxy configuration.
//
// Scripts are fetched with libcurl (no proxy, no redirect, http and https
// only, at most 1 MiB, bounded waits) and run by libpacparser in a process of
// their own (PacScriptRunner, beside this library) under a time and a memory
// limit. Host names of
// discovery and of script URLs are looked up through the discovery resolver
// (NameResolver.h), so a test table answers them all, the script's own
// dnsResolve and isResolvable included. Automatic discovery asks the local
// network's DHCP server for a script's address first (DhcpInform.h), then
// looks for a wpad host under the computer's domain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
constexpr DWORD ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT = 12166;
constexpr DWORD ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
constexpr DWORD ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;

constexpr DWORD WINHTTP_AUTOPROXY_AUTO_DETECT = 0x1;
constexpr DWORD WINHTTP_AUTOPROXY_CONFIG_URL = 0x2;
constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x1;
constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x2;

constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;

namespace plat {

constexpr DWORD kDefaultScriptTimeLimitMs = 5000;
constexpr uint64_t kDefaultScriptMemoryLimitBytes = 256ull << 20;

struct WinHttpAutoProxyOptions {
    DWORD flags = 0;            // WINHTTP_AUTOPROXY_*
    DWORD autoDetectFlags = 0;  // WINHTTP_AUTO_DETECT_TYPE_*
    std::wstring autoConfigUrl;
    bool autoLogonIfChallenged = false;  // answer a Negotiate challenge as this process
    // A script runs in a process of its own, ended past either limit: the
    // question then fails with ERROR_TIMEOUT or ERROR_NOT_ENOUGH_MEMORY.
    DWORD scriptTimeLimitMs = kDefaultScriptTimeLimitMs;
    uint64_t scriptMemoryLimitBytes = kDefaultScriptMemoryLimitBytes;
};

struct WinHttpProxyInfo {
    DWORD accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    std::wstring proxy;        // "host:port;host:port", empty with no proxy
    std::wstring proxyBypass;  // as configured, empty when none
};

// A client session: its agent name goes with every script request.
class WinHttpSession {
public:
    explicit WinHttpSession(std::wstring agent) : agent_(std::move(agent)) {}

    // TRUE and the proxy for url: WINHTTP_ACCESS_TYPE_NAMED_PROXY with the
    // script's proxies, or WINHTTP_ACCESS_TYPE_NO_PROXY when it says DIRECT.
    // FALSE with the last error: ERROR_WINHTTP_AUTODETECTION_FAILED (no
    // script found by discovery), ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT,
    // ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, ERROR_WINHTTP_INVALID_URL,
    // ERROR_INVALID_PARAMETER (no method asked). With both methods asked,
    // discovery goes first; within discovery, DHCP (when its type is asked)
    // before DNS.
    BOOL GetProxyForUrl(const std::wstring& url, const WinHttpAutoProxyOptions& options, WinHttpProxyInfo* info) const;

private:
    std::wstring agent_;
};

// TRUE and the machine's default proxy configuration (the WinHttpSettings
// value of the registry's Internet Settings\Connections key; none configured
// is WINHTTP_ACCESS_TYPE_NO_PROXY). FALSE with ERROR_INVALID_DATA for a value
// that does not parse.
BOOL WinHttpGetDefaultProxyConfiguration(WinHttpProxyInfo* info);

// The domains under which a WPAD host may be looked for, for a DNS name:
// the name itself when withName, then each parent after a dot, keeping only
// domains of at least two labels ("wpad.com" would ask whoever owns that
// name on the Internet for this machine's proxy script).
std::vector<std::wstring> WpadDomainsOf(const std::wstring& name, bool withName);

// The proxy list of a script's answer ("PROXY a:1; PROXY b:2; DIRECT" ->
// "a:1;b:2"); empty when its first usable entry is DIRECT.
std::wstring ProxyListOfScriptAnswer(const std::string& answer);

}  // namespace plat
