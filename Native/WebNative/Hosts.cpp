#include "Hosts.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "Errors.h"
#include "Frame.h"
#include "HostNames.h"
#include "NameResolver.h"
#include "ShareConnections.h"
#include "SystemInfo.h"
#include "Text.h"

namespace webnative {

namespace {

void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
    for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The reverse name of a binary address: the data root's resolver table when
// it has one, else the host's resolver.
bool ReverseName(int family, const void* address, std::wstring* name) {
    if (plat::TableReverseName(family, address, name)) return !name->empty();
    char host[NI_MAXHOST] = {};
    if (family == AF_INET) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        std::memcpy(&sa.sin_addr, address, 4);
        if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                          NI_NAMEREQD) != 0)
            return false;
    } else {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        std::memcpy(&sa.sin6_addr, address, 16);
        if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                          NI_NAMEREQD) != 0)
            return false;
    }
    *name = plat::FromUtf8(host);
    return true;
}

}  // namespace

bool IsLocalMachine2(const std::wstring& host) {
    WriteLog(L"Begin IsLocalMachine2");
    const std::wstring netbios = plat::GetComputerName(true);
    if (!netbios.empty() && plat::EqualsNoCase(netbios, host)) return true;
    std::wstring fqdn;
    if (!plat::GetComputerFqdn(&fqdn)) fqdn.clear();
    if (host.find(L'.') == std::wstring::npos) {
        if (!fqdn.empty() && plat::EqualsNoCase(fqdn.substr(0, fqdn.find(L'.')), host)) return true;
    } else if (!fqdn.empty() && plat::EqualsNoCase(fqdn, host)) {
        return true;
    }
    WriteLog(L"Begin GetNameFromIP");
    std::wstring resolved;
    if (!GetNameFromIP(host, &resolved)) return false;
    if (plat::EqualsNoCase(resolved, netbios) || (!fqdn.empty() && plat::EqualsNoCase(resolved, fqdn))) return true;
    // A reverse name of this computer's host name without its domain.
    if (!fqdn.empty() && plat::EqualsNoCase(resolved, fqdn.substr(0, fqdn.find(L'.')))) return true;
    WriteLog(L"End IsLocalMachine2");
    return false;
}

bool GetNameFromIP(const std::wstring& text, std::wstring* name) {
    if (text.empty() || (text.find(L'.') == std::wstring::npos && text.find(L':') == std::wstring::npos)) return false;
    bool found = false;
    std::wstring host;
    if (text.find(L'.') != std::wstring::npos) {
        BYTE octets[4];
        if (plat::ParseDottedIPv4(text, octets)) found = ReverseName(AF_INET, octets, &host);
    } else {
        unsigned char address[16];
        if (::inet_pton(AF_INET6, plat::ToUtf8(text).c_str(), address) == 1)
            found = ReverseName(AF_INET6, address, &host);
    }
    if (found) *name = host.substr(0, kHostNameChars);
    WriteLog(L"End GetNameFromIP bRet=%d", found ? 1 : 0);
    return found;
}

bool IsVistaOrLater() {
    plat::OsVersionInfo version;
    return plat::GetOsVersion(&version) && version.majorVersion >= 6;
}

std::wstring Ipv6LiteralName(const std::wstring& host) {
    if (host.find(L':') == std::wstring::npos) return host;
    std::wstring name = host;
    while (name.find(L"::") != std::wstring::npos) ReplaceAll(name, L"::", L":0:0:0:");
    ReplaceAll(name, L":", L"-");
    return name + L".ipv6-literal.net";
}

std::wstring AdminSharePath(const std::wstring& host) { return L"\\\\" + Ipv6LiteralName(host) + L"\\ADMIN$"; }

NETRESOURCEW AdminShareResource(std::wstring* remoteName) {
    static wchar_t comment[] = L"Lumeno Vantor Login";
    static wchar_t noDevice[] = L"";
    NETRESOURCEW resource{};
    resource.dwScope = RESOURCE_GLOBALNET;
    resource.dwType = RESOURCETYPE_DISK;
    resource.dwUsage = RESOURCEUSAGE_CONNECTABLE;
    resource.lpLocalName = noDevice;
    resource.lpRemoteName = remoteName->data();
    resource.lpComment = comment;
    resource.lpProvider = nullptr;
    return resource;
}

std::wstring QualifiedAccount(const std::wstring& host, const std::wstring& user) {
    if (user.find(L'\\') != std::wstring::npos) return user;
    return Ipv6LiteralName(host) + L"\\" + user;
}

DWORD Connect(const wchar_t* host, const wchar_t* user, const wchar_t* password) {
    WriteLog(L"Begin Connect");
    if (!host || !*host) return ERROR_SUCCESS;
    if (!user || !*user || !password) return ERROR_INVALID_PARAMETER;
    std::wstring remote = AdminSharePath(host);
    const NETRESOURCEW resource = AdminShareResource(&remote);
    const std::wstring account = QualifiedAccount(host, user);
    const DWORD result = WNetAddConnection2W(&resource, password, account.c_str(), 0);
    WriteLog(L"End Connect dwRet =%d", static_cast<int>(result));
    return result;
}

void Disconnect(const wchar_t* host) {
    if (!host || !*host) return;
    std::wstring name = host;
    if (name.rfind(L"\\\\", 0) == 0) name.erase(0, 2);
    (void)WNetCancelConnection2W(AdminSharePath(name).c_str(), CONNECT_UPDATE_PROFILE, TRUE);
}

void TerminateSession(const wchar_t* host) {
    WriteLog(L"Begin TerminateSession");
    if (!host || !*host) return;
    (void)WNetCancelConnection2W((L"\\\\" + Ipv6LiteralName(host) + L"\\ipc$").c_str(), 0, TRUE);
    WriteLog(L"End TerminateSession");
}

}  // namespace webnative
