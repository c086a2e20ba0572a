#include "WinHttpProxy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <type_traits>
#include <vector>

#include "CurlLibrary.h"
#include "Coding.h"
#include "DhcpInform.h"
#include "ErrorResults.h"
#include "Errors.h"
#include "Module.h"
#include "NameResolver.h"
#include "ProcessStart.h"
#include "Registry.h"
#include "SystemInfo.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

constexpr size_t kMaxScriptBytes = 1 << 20;
constexpr long kConnectSeconds = 10;
constexpr long kTransferSeconds = 30;

struct UrlParts {
    std::string scheme, host, port;
};

// The scheme, host and port (default port filled in) of an absolute URL.
bool SplitUrl(const std::string& url, UrlParts* parts) {
    if (!Curl()) return false;
    std::unique_ptr<CURLU, CurlUrlFree> handle(Curl()->url());
    if (!handle || Curl()->url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    auto part = [&](CURLUPart which, unsigned flags, std::string* out) {
        char* text = nullptr;
        if (Curl()->url_get(handle.get(), which, &text, flags) != CURLUE_OK || !text) return false;
        *out = text;
        Curl()->free(text);
        return true;
    };
    return part(CURLUPART_SCHEME, 0, &parts->scheme) && part(CURLUPART_HOST, 0, &parts->host) &&
           part(CURLUPART_PORT, CURLU_DEFAULT_PORT, &parts->port);
}

bool IsAddressLiteral(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    return ::inet_pton(AF_INET, bare.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, bare.c_str(), &v6) == 1;
}

size_t CollectScript(char* data, size_t size, size_t count, void* user) {
    auto* script = static_cast<std::string*>(user);
    const size_t bytes = size * count;
    if (script->size() + bytes > kMaxScriptBytes) return 0;  // refuses the rest: the transfer fails
    script->append(data, bytes);
    return bytes;
}

// 0 and the script at url; else the error the caller reports.
DWORD FetchScript(const std::string& url, const std::string& agent, bool autoLogon, std::string* script) {
    if (!Curl()) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    UrlParts parts;
    if (!SplitUrl(url, &parts) || (parts.scheme != "http" && parts.scheme != "https")) return ERROR_WINHTTP_INVALID_URL;
    // The script's host is looked up by the discovery resolver, never by
    // libcurl: the address is handed over pinned to host and port.
    std::unique_ptr<curl_slist, CurlListFree> pinned;
    if (!IsAddressLiteral(parts.host)) {
        std::vector<std::string> addresses;
        if (ResolveDiscoveryName(FromUtf8(parts.host), &addresses) != ERROR_SUCCESS || addresses.empty())
            return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
        const std::string entry = parts.host + ":" + parts.port + ":" + addresses.front();
        pinned.reset(Curl()->slist_append(nullptr, entry.c_str()));
        if (!pinned) return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::unique_ptr<CURL, CurlFree> curl(Curl()->easy_init());
    if (!curl) return ERROR_NOT_ENOUGH_MEMORY;
    CURL* h = curl.get();
    const auto setopt = Curl()->easy_setopt;
    setopt(h, CURLOPT_URL, url.c_str());
    setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    setopt(h, CURLOPT_PROXY, "");  // the session asks without a proxy
    setopt(h, CURLOPT_NOSIGNAL, 1L);
    setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    setopt(h, CURLOPT_TIMEOUT, kTransferSeconds);
    setopt(h, CURLOPT_USERAGENT, agent.c_str());
    setopt(h, CURLOPT_WRITEFUNCTION, CollectScript);
    setopt(h, CURLOPT_WRITEDATA, script);
    if (pinned) setopt(h, CURLOPT_RESOLVE, pinned.get());
    if (autoLogon) {
        setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NEGOTIATE));
        setopt(h, CURLOPT_USERPWD, ":");
    }
    script->clear();
    if (Curl()->easy_perform(h) != CURLE_OK) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    long status = 0;
    Curl()->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 || script->empty()) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    return ERROR_SUCCESS;
}

// The first IPv4 address of an interface that is up and not the loopback:
// what myIpAddress() answers, found without a name look-up (the library's
// own asks the resolver for the host name).
std::string OwnAddress() {
    ifaddrs* list = nullptr;
    std::string found = "127.0.0.1";
    if (::getifaddrs(&list) != 0) return found;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text)) {
            found = text;
            break;
        }
    }
    ::freeifaddrs(list);
    return found;
}

std::string JsString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// With a look-up table in the data root the script's own look-ups answer
// from it as well: dnsResolve is replaced before the script is loaded (the
// library's isResolvable and isInNet call it by name).
std::string TableResolverScript(const std::vector<std::pair<std::string, std::string>>& table) {
    std::ostringstream js;
    js << "var __noxNames = {};\n";
    for (auto it = table.rbegin(); it != table.rend(); ++it)  // the first line of a name wins
        js << "__noxNames[" << JsString(it->first) << "] = " << JsString(it->second) << ";\n";
    js << "dnsResolve = function(host) {\n"
          "  var key = String(host).toLowerCase();\n"
          "  return __noxNames.hasOwnProperty(key) ? __noxNames[key] : null;\n"
          "};\n";
    return js.str();
}

void AppendText(std::string* request, const std::string& text) {
    const auto n = static_cast<uint32_t>(text.size());
    char length[4];
    StoreLe<uint32_t>(length, n);
    request->append(length, 4);
    request->append(text);
}

// The script runner, beside this library.
std::wstring ScriptRunnerPath() {
    return GetModuleFolderOfAddress(reinterpret_cast<const void*>(&ProxyListOfScriptAnswer)) + L"/PacScriptRunner";
}

// 0 and the script's answer for url; ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT when
// it does not load or gives no answer; ERROR_TIMEOUT or
// ERROR_NOT_ENOUGH_MEMORY when it ran past a limit. The script comes from the
// network: it runs in a process of its own (PacScriptRunner), which is killed
// past the time or memory limit, and no lock is held meanwhile, so other
// questions never wait behind it.
DWORD RunScript(const std::string& script, const std::string& url, const WinHttpAutoProxyOptions& options,
                std::string* answer) {
    UrlParts parts;
    if (!SplitUrl(url, &parts)) return ERROR_WINHTTP_INVALID_URL;
    if (script.find('\0') != std::string::npos) return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
    std::vector<std::pair<std::string, std::string>> table;
    std::string prelude = "myIpAddress = function() { return " + JsString(OwnAddress()) + "; };\n";
    if (DiscoveryNameTable(&table)) prelude += TableResolverScript(table);
    ProcessStart start;
    start.program = ScriptRunnerPath();
    start.args = {std::to_wstring(options.scriptMemoryLimitBytes)};
    start.feedStdin = true;
    AppendText(&start.stdinBytes, url);
    AppendText(&start.stdinBytes, parts.host);
    AppendText(&start.stdinBytes, prelude);
    AppendText(&start.stdinBytes, script);
    RunLimits limits;
    limits.timeLimitMs = options.scriptTimeLimitMs;
    limits.memoryLimitBytes = options.scriptMemoryLimitBytes;
    std::string output;
    DWORD exitCode = 1;
    const DWORD rc = RunCapturingOutputLimited(start, limits, &output, &exitCode, kMaxScriptBytes);
    if (rc == ERROR_TIMEOUT || rc == ERROR_NOT_ENOUGH_MEMORY) return rc;
    if (rc != ERROR_SUCCESS || exitCode != 0) return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
    // The answer line; anything else the runner printed (a sanitizer's
    // report) is not the script's.
    const std::string marker = "ANSWER ";
    size_t at = output.rfind("\n" + marker);
    at = at == std::string::npos ? (output.compare(0, marker.size(), marker) == 0 ? 0 : std::string::npos) : at + 1;
    if (at == std::string::npos) return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
    const size_t end = output.find('\n', at);
    *answer =
        output.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
    return answer->empty() ? ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT : ERROR_SUCCESS;
}

// The names of a domain walk of discovery: wpad under the computer's
// domain and each parent domain of at least two labels.
std::vector<std::string> DiscoveryHosts() {
    std::vector<std::string> hosts;
    std::wstring fqdn;
    if (!GetComputerFqdn(&fqdn)) return hosts;
    for (const std::wstring& domain : WpadDomainsOf(fqdn, false)) hosts.push_back("wpad." + ToUtf8(domain));
    return hosts;
}

BOOL Answer(const std::string& answer, WinHttpProxyInfo* info) {
    info->proxy = ProxyListOfScriptAnswer(answer);
    info->proxyBypass.clear();
    info->accessType = info->proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    return TRUE;
}

}  // namespace

std::vector<std::wstring> WpadDomainsOf(const std::wstring& name, bool withName) {
    auto multiLabel = [](const std::wstring& domain) {
        const size_t dot = domain.find(L'.');
        return dot != std::wstring::npos && dot > 0 && dot + 1 < domain.size();
    };
    std::vector<std::wstring> domains;
    if (withName && multiLabel(name)) domains.push_back(name);
    for (size_t dot = name.find(L'.'); dot != std::wstring::npos; dot = name.find(L'.', dot + 1)) {
        const std::wstring domain = name.substr(dot + 1);
        if (multiLabel(domain)) domains.push_back(domain);
    }
    return domains;
}

std::wstring ProxyListOfScriptAnswer(const std::string& answer) {
    std::string list;
    std::istringstream entries(answer);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        entry = TrimBlanks(entry);
        if (entry.empty()) continue;
        const size_t space = entry.find_first_of(" \t");
        std::string kind = entry.substr(0, space);
        for (char& c : kind) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (kind == "DIRECT") break;  // later entries are fallbacks after going direct
        if (space == std::string::npos) continue;
        if (kind != "PROXY" && kind != "HTTP" && kind != "HTTPS") continue;  // no SOCKS here
        const std::string server = TrimBlanks(entry.substr(space));
        if (server.empty()) continue;
        if (!list.empty()) list += ';';
        list += server;
    }
    return FromUtf8(list);
}

BOOL WinHttpSession::GetProxyForUrl(const std::wstring& url, const WinHttpAutoProxyOptions& options,
                                    WinHttpProxyInfo* info) const {
    if (!info || !(options.flags & (WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL)))
        return plat::FailWith(ERROR_INVALID_PARAMETER);
    const std::string target = ToUtf8(url);
    UrlParts parts;
    if (!SplitUrl(target, &parts)) return plat::FailWith(ERROR_WINHTTP_INVALID_URL);
    const std::string agent = ToUtf8(agent_);
    DWORD error = ERROR_WINHTTP_AUTODETECTION_FAILED;
    std::string script, answer;
    // Discovery asks the DHCP server first, then DNS. A script URL the DHCP
    // server names is fetched and run as a DNS-found one: a script that
    // cannot be fetched moves on, one that does not run ends the discovery.
    bool scriptFailed = false;
    std::string dhcpUrl;
    if ((options.flags & WINHTTP_AUTOPROXY_AUTO_DETECT) && (options.autoDetectFlags & WINHTTP_AUTO_DETECT_TYPE_DHCP) &&
        DhcpProxyScriptUrl(&dhcpUrl) == ERROR_SUCCESS &&
        FetchScript(dhcpUrl, agent, options.autoLogonIfChallenged, &script) == ERROR_SUCCESS) {
        error = RunScript(script, target, options, &answer);
        if (error == ERROR_SUCCESS) return Answer(answer, info);
        scriptFailed = true;
    }
    if (!scriptFailed && (options.flags & WINHTTP_AUTOPROXY_AUTO_DETECT) &&
        (options.autoDetectFlags & WINHTTP_AUTO_DETECT_TYPE_DNS_A)) {
        for (const std::string& host : DiscoveryHosts()) {
            std::vector<std::string> addresses;
            if (ResolveDiscoveryName(FromUtf8(host), &addresses) != ERROR_SUCCESS) continue;
            if (FetchScript("http://" + host + "/wpad.dat", agent, options.autoLogonIfChallenged, &script) !=
                ERROR_SUCCESS)
                continue;
            error = RunScript(script, target, options, &answer);
            if (error == ERROR_SUCCESS) return Answer(answer, info);
            break;  // the script that discovery found does not run
        }
    }
    if (options.flags & WINHTTP_AUTOPROXY_CONFIG_URL) {
        error = FetchScript(ToUtf8(options.autoConfigUrl), agent, options.autoLogonIfChallenged, &script);
        if (error == ERROR_SUCCESS) error = RunScript(script, target, options, &answer);
        if (error == ERROR_SUCCESS) return Answer(answer, info);
    }
    SetLastError(error);
    return FALSE;
}

BOOL WinHttpGetDefaultProxyConfiguration(WinHttpProxyInfo* info) {
    if (!info) return plat::FailWith(ERROR_INVALID_PARAMETER);
    *info = WinHttpProxyInfo{};
    RegKey connections;
    std::string value;
    if (connections.Open(HKEY_LOCAL_MACHINE,
                         L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections") !=
            ERROR_SUCCESS ||
        RegGetBinary(connections.get(), L"WinHttpSettings", &value) != ERROR_SUCCESS)
        return TRUE;  // nothing configured: direct
    // version, counter, flags, then the proxy and the bypass list, each a
    // 32-bit length and that many single-byte characters.
    size_t at = 0;
    auto u32 = [&](DWORD* out) {
        if (value.size() - at < 4) return false;
        *out = LoadLe<uint32_t>(value.data() + at);
        at += 4;
        return true;
    };
    auto text = [&](std::string* out) {
        DWORD length = 0;
        if (!u32(&length) || value.size() - at < length) return false;
        *out = value.substr(at, length);
        at += length;
        return true;
    };
    DWORD version = 0, counter = 0, flags = 0;
    std::string proxy, bypass;
    if (!u32(&version) || !u32(&counter) || !u32(&flags) || !text(&proxy) || !text(&bypass))
        return plat::FailWith(ERROR_INVALID_DATA);
    constexpr DWORD kProxyTypeProxy = 0x2;
    if ((flags & kProxyTypeProxy) && !proxy.empty()) {
        info->accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        info->proxy = FromUtf8(proxy);
        info->proxyBypass = FromUtf8(bypass);
    }
    return TRUE;
}

}  // namespace plat
