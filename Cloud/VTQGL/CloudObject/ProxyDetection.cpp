// Proxy discovery for the initialisation document.
//
// AutoDetectProxy runs its stages in order and stops at the first proxy
// found: the discovery service, the machine's default proxy, then the WPAD
// scripts of the computer's domain and of each DHCP domain suffix of the
// network cards (the ServiceName of each key below NetworkCards names the
// TCP/IP interface whose DhcpDomain is read). A WPAD host is only ever looked
// for under a domain of at least two labels: "wpad.com" would ask whoever
// owns that name on the Internet for this machine's proxy script.
//
// Discovery, scripts and the default configuration are the HTTP client
// layer's (WinHttpProxy.h); its name look-ups go through the discovery
// resolver, so a test's table answers them all.
#include "CloudObject/CloudObject.h"
#include "Errors.h"
#include "Log/GLLog.h"
#include "Registry.h"
#include "SystemInfo.h"
#include "WinHttpProxy.h"

namespace {

constexpr const wchar_t* kNetworkCards = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
constexpr const wchar_t* kInterfaces = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

std::wstring WpadUrl(const std::wstring& domain) { return L"http://wpad." + domain + L"/wpad.dat"; }

bool ReadString(const std::wstring& key, const wchar_t* value, std::wstring* text) {
    plat::RegKey handle;
    if (handle.Open(HKEY_LOCAL_MACHINE, key) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    if (plat::RegGetString(handle.get(), value, text, &type) != ERROR_SUCCESS) return false;
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

}  // namespace

std::vector<std::wstring> WpadUrlsOfComputer(const std::wstring& fqdn) {
    std::vector<std::wstring> urls;
    if (fqdn.find(L'.') == std::wstring::npos) {
        urls.push_back(L"http://wpad/wpad.dat");
        return urls;
    }
    for (const std::wstring& domain : plat::WpadDomainsOf(fqdn, false)) urls.push_back(WpadUrl(domain));
    return urls;
}

std::vector<std::wstring> WpadUrlsOfSuffix(const std::wstring& suffix) {
    std::vector<std::wstring> urls;
    for (const std::wstring& domain : plat::WpadDomainsOf(suffix, true)) urls.push_back(WpadUrl(domain));
    return urls;
}

std::vector<std::wstring> GetDhcpDomainSuffixes() {
    std::vector<std::wstring> suffixes;
    plat::RegKey cards;
    if (cards.Open(HKEY_LOCAL_MACHINE, kNetworkCards) != ERROR_SUCCESS) return suffixes;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256] = {};
        DWORD length = 255;
        if (RegEnumKeyExW(cards.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        std::wstring service, domain;
        if (!ReadString(std::wstring(kNetworkCards) + L"\\" + name, L"ServiceName", &service)) continue;
        if (ReadString(kInterfaces + service, L"DhcpDomain", &domain)) suffixes.push_back(domain);
    }
    return suffixes;
}

namespace {

constexpr const wchar_t* kAgent = L"ZQ Lumeno Test";

// The first entry of a proxy list, cut at the first space or semicolon.
std::wstring FirstProxy(const std::wstring& list) { return list.substr(0, list.find_first_of(L" ;")); }

std::wstring LastErrorText() { return std::to_wstring(GetLastError()); }

// Asks the HTTP client for the proxy of targetUrl: true and the first proxy
// of the answer when it names one.
// A script runs under the limits of VTQConfig.ini; one past them gives no
// proxy for this question and says so.
bool AskForProxy(const std::wstring& targetUrl, plat::WinHttpAutoProxyOptions options, std::wstring* server) {
    const plat::WinHttpSession session(kAgent);
    plat::WinHttpProxyInfo info;
    options.scriptTimeLimitMs = static_cast<DWORD>(GetProxyScriptTimeLimit()) * 1000;
    options.scriptMemoryLimitBytes = static_cast<uint64_t>(GetProxyScriptMemoryLimit()) << 20;
    if (!session.GetProxyForUrl(targetUrl, options, &info)) {
        const DWORD error = GetLastError();
        if (error == ERROR_TIMEOUT || error == ERROR_NOT_ENOUGH_MEMORY) {
            if (CGLLog* log = CGLLog::Instance())
                log->Log(std::wstring(L"The proxy auto-configuration script ran past its ") +
                         (error == ERROR_TIMEOUT ? L"time" : L"memory") + L" limit and was ended: no proxy from it");
            SetLastError(error);
        }
        return false;
    }
    if (info.proxy.empty()) return false;
    *server = FirstProxy(info.proxy);
    return true;
}

}  // namespace

int CCloudObject::AutoDetectProxy(const std::wstring& targetUrl, std::wstring* proxyServer) {
    proxyServer->clear();
    plat::WinHttpAutoProxyOptions discovery;
    discovery.flags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    discovery.autoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    discovery.autoLogonIfChallenged = true;
    if (AskForProxy(targetUrl, discovery, proxyServer)) {
        LogDetail(L"Auto detected the proxy server. ProxyServerName: " + *proxyServer);
        return 0;
    }
    plat::WinHttpProxyInfo info;
    LogDetail(L"Failed to auto detect the proxy server. LastError: " + LastErrorText());
    LogDetail(L"Trying to get Default proxy configuration......");
    if (plat::WinHttpGetDefaultProxyConfiguration(&info) && !info.proxy.empty()) {
        *proxyServer = FirstProxy(info.proxy);
        LogDetail(L"Auto detected the proxy server using WinHttpGetDefaultProxyConfiguration. ProxyServerName: " +
                  *proxyServer);
        return 0;
    }
    LogDetail(L"Failed to auto detect the proxy server using WinHttpGetDefaultProxyConfiguration.. LastError: " +
              LastErrorText());

    LogDetail(L"Trying to get from computer primary domain......");
    std::wstring fqdn;
    if (!plat::GetComputerFqdn(&fqdn)) return 1;
    int rc = 1;
    for (const std::wstring& url : WpadUrlsOfComputer(fqdn)) {
        rc = GetProxyFromScript(targetUrl, url, proxyServer);
        if (rc == 0) {
            LogDetail(L"Computer Primary Domain. Auto detected the proxy server using wpad. ProxyServerName: " +
                      *proxyServer);
            return 0;
        }
    }
    LogDetail(L"Trying to get from DHCP Domain suffix....");
    const std::vector<std::wstring> suffixes = GetDhcpDomainSuffixes();
    if (suffixes.empty()) LogDetail(L"No DHCP Domain suffix");
    for (const std::wstring& suffix : suffixes) {
        for (const std::wstring& url : WpadUrlsOfSuffix(suffix)) {
            rc = GetProxyFromScript(targetUrl, url, proxyServer);
            if (rc == 0) {
                LogDetail(L"DHCP Domain suffix. Auto detected the proxy server using wpad. ProxyServerName: " +
                          *proxyServer);
                return 0;
            }
        }
    }
    return rc;
}

int CCloudObject::GetProxyFromScript(const std::wstring& targetUrl, const std::wstring& scriptUrl,
                                     std::wstring* proxyServer) {
    proxyServer->clear();
    plat::WinHttpAutoProxyOptions options;
    options.flags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.autoConfigUrl = scriptUrl;
    options.autoLogonIfChallenged = true;
    if (AskForProxy(targetUrl, options, proxyServer)) {
        LogDetail(L"Auto detected the proxy server using pac script. ProxyServerName: " + *proxyServer);
        return 0;
    }
    LogDetail(L"Failed to auto detect the proxy server using pac script. LastError: " + LastErrorText());
    return 2;
}
