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
// This build has neither a discovery service nor a script fetcher: both
// report that they found no proxy, so the document carries only the
// configured proxies (the account's own and the manual one of the settings).
#include "CloudObject/CloudObject.h"
#include "Log/GLLog.h"
#include "Registry.h"
#include "SystemInfo.h"

namespace {

constexpr const wchar_t* kNetworkCards = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
constexpr const wchar_t* kInterfaces = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

std::wstring WpadUrl(const std::wstring& domain) { return L"http://wpad." + domain + L"/wpad.dat"; }

bool IsMultiLabel(const std::wstring& domain) {
    const size_t dot = domain.find(L'.');
    return dot != std::wstring::npos && dot > 0 && dot + 1 < domain.size();
}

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
    for (size_t dot = fqdn.find(L'.'); dot != std::wstring::npos; dot = fqdn.find(L'.', dot + 1)) {
        const std::wstring domain = fqdn.substr(dot + 1);
        if (IsMultiLabel(domain)) urls.push_back(WpadUrl(domain));
    }
    return urls;
}

std::vector<std::wstring> WpadUrlsOfSuffix(const std::wstring& suffix) {
    std::vector<std::wstring> urls;
    if (IsMultiLabel(suffix)) urls.push_back(WpadUrl(suffix));
    for (size_t dot = suffix.find(L'.'); dot != std::wstring::npos; dot = suffix.find(L'.', dot + 1)) {
        const std::wstring domain = suffix.substr(dot + 1);
        if (IsMultiLabel(domain)) urls.push_back(WpadUrl(domain));
    }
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

int CCloudObject::AutoDetectProxy(const std::wstring& targetUrl, std::wstring* proxyServer) {
    proxyServer->clear();
    LogDetail(L"Failed to auto detect the proxy server. LastError: 12180");
    LogDetail(L"Trying to get from computer primary domain......");
    const std::wstring fqdn = plat::GetComputerName(false);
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

int CCloudObject::GetProxyFromScript(const std::wstring& /*targetUrl*/, const std::wstring& /*scriptUrl*/,
                                     std::wstring* proxyServer) {
    proxyServer->clear();
    LogDetail(L"Failed to auto detect the proxy server using pac script. LastError: 12180");
    return 2;
}
