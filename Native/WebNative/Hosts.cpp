#include "Hosts.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <cwctype>

#include "Errors.h"
#include "Frame.h"
#include "HostNames.h"
#include "NameResolver.h"
#include "Registry.h"
#include "ServiceConfig.h"
#include "ServiceControl.h"
#include "ShareConnections.h"
#include "SystemInfo.h"
#include "Text.h"

namespace webnative {

namespace {

void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
    for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The host's resolver's name of the address in sa (a sockaddr_in or
// sockaddr_in6); false when it knows none.
template <typename Address>
bool HostNameOf(const Address& sa, char (&host)[NI_MAXHOST]) {
    return ::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                         NI_NAMEREQD) == 0;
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
        if (!HostNameOf(sa, host)) return false;
    } else {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        std::memcpy(&sa.sin6_addr, address, 16);
        if (!HostNameOf(sa, host)) return false;
    }
    *name = plat::FromUtf8(host);
    return true;
}

// The machine name the registry and service manager are asked with: none for
// this computer, an IPv6 address as the redirector names it.
std::wstring MachineOf(const wchar_t* host) {
    if (!host || !*host || IsLocalMachine2(host)) return std::wstring();
    return Ipv6LiteralName(host);
}
const wchar_t* OrNone(const std::wstring& machine) { return machine.empty() ? nullptr : machine.c_str(); }

// The service handles of one call, closed on every road out.
struct ServiceHandles {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    ~ServiceHandles() {
        if (service) CloseServiceHandle(service);
        if (manager) CloseServiceHandle(manager);
    }
};

constexpr const wchar_t* kRemoteRegistry = L"RemoteRegistry";
constexpr int kStartReads = 59;
constexpr DWORD kStartReadMs = 1000;

// Opens the host's manager and RemoteRegistry with full access and reads the
// service's status; 0 or the error (each failure logged when log is set).
DWORD OpenRemoteRegistry(const wchar_t* host, ServiceHandles* h, SERVICE_STATUS* status, bool log) {
    h->manager = OpenSCManagerW(OrNone(MachineOf(host)), nullptr, SC_MANAGER_ALL_ACCESS);
    if (!h->manager) {
        const DWORD rc = GetLastError();
        if (log) WriteLog(L"OpenSCManager failed with error:%d", static_cast<int>(rc));
        return rc;
    }
    h->service = OpenServiceW(h->manager, kRemoteRegistry, SERVICE_ALL_ACCESS);
    if (!h->service) {
        const DWORD rc = GetLastError();
        if (log) WriteLog(L"OpenService failed with error:%d", static_cast<int>(rc));
        return rc;
    }
    if (!QueryServiceStatus(h->service, status)) {
        const DWORD rc = GetLastError();
        if (log) WriteLog(L"QueryServiceStatus failed with error:%d", static_cast<int>(rc));
        return rc;
    }
    return ERROR_SUCCESS;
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
    // From the address's own canonical text, so that every way of writing
    // one address gives its one name ("fe80:0:0:0::1" and "fe80::1" both
    // "fe80--1"); a zone follows as "s" and its letters and digits.
    std::wstring canonical, zone;
    if (!plat::CanonicalIPv6(host, &canonical, &zone)) return host;
    std::wstring name = canonical;
    ReplaceAll(name, L":", L"-");
    if (!zone.empty()) {
        name += L's';
        for (wchar_t c : zone)
            if (std::iswalnum(c) && c < 0x80) name += c;
    }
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

DWORD CheckWindowsService(const wchar_t* host, const wchar_t* name, ServiceFlags* flags) {
    *flags = ServiceFlags{};
    WriteLog(L"Begin CheckWindowsService");
    if (!name || !*name) return ERROR_INVALID_PARAMETER;
    ServiceHandles h;
    DWORD result = ERROR_SUCCESS;
    h.manager = OpenSCManagerW(OrNone(MachineOf(host)), nullptr, SC_MANAGER_ALL_ACCESS);
    if (!h.manager) {
        result = GetLastError();
        WriteLog(L"OpenSCManager failed with error:%d", static_cast<int>(result));
        return result;
    }
    h.service = OpenServiceW(h.manager, name, SERVICE_ALL_ACCESS);
    if (!h.service) {
        result = GetLastError();
        WriteLog(L"OpenService failed with error:%d", static_cast<int>(result));
        if (result != ERROR_SERVICE_DOES_NOT_EXIST && result != ERROR_INVALID_NAME) return result;
        WriteLog(L"OpenService failed with error:%d, think this as success", 0);
        return ERROR_SUCCESS;
    }
    flags->exists = true;
    DWORD startType = SERVICE_DEMAND_START;
    SERVICE_STATUS status;
    if ((result = plat::GetServiceStartTypeOf(h.service, &startType)) != ERROR_SUCCESS) {
        WriteLog(L"QueryServiceConfig failed with error:%d", static_cast<int>(result));
    } else {
        flags->disabled = startType == SERVICE_DISABLED;
        if (!QueryServiceStatus(h.service, &status)) {
            result = GetLastError();
            WriteLog(L"QueryServiceStatus failed with error:%d", static_cast<int>(result));
        } else {
            flags->running = status.dwCurrentState == SERVICE_RUNNING;
        }
    }
    WriteLog(L"End CheckWindowsService dwRet=%d", static_cast<int>(result));
    return result;
}

DWORD StartWindowsService(const wchar_t* host) {
    WriteLog(L"Begin StartWindowsService");
    ServiceHandles h;
    SERVICE_STATUS status;
    if (const DWORD rc = OpenRemoteRegistry(host, &h, &status, true)) return rc;
    if (status.dwCurrentState == SERVICE_RUNNING) return ERROR_SUCCESS;
    if (!StartServiceW(h.service, 0, nullptr)) {
        const DWORD rc = GetLastError();
        WriteLog(L"StartService failed with error:%d", static_cast<int>(rc));
        return rc;
    }
    // A service still not running after the last read has timed out; the
    // thread's last error would say nothing (often 0, a success).
    DWORD result = ERROR_SERVICE_REQUEST_TIMEOUT;
    for (int read = 0; read < kStartReads; ++read) {
        if (!QueryServiceStatus(h.service, &status)) {
            const DWORD rc = GetLastError();
            WriteLog(L"QueryServiceStatus failed with error:%d", static_cast<int>(rc));
            return rc;
        }
        plat::WaitClock().Sleep(kStartReadMs);
        if (status.dwCurrentState == SERVICE_RUNNING) {
            result = ERROR_SUCCESS;
            break;
        }
    }
    WriteLog(L"End StartWindowsService dwRet=%d", static_cast<int>(result));
    return result;
}

DWORD StopWindowsService(const wchar_t* host) {
    ServiceHandles h;
    SERVICE_STATUS status;
    if (const DWORD rc = OpenRemoteRegistry(host, &h, &status, false)) return rc;
    if (status.dwCurrentState == SERVICE_STOPPED || status.dwCurrentState == SERVICE_STOP_PENDING) return ERROR_SUCCESS;
    return ControlService(h.service, SERVICE_CONTROL_STOP, &status) ? ERROR_SUCCESS : GetLastError();
}

DWORD CheckAdminRights(const wchar_t* host) {
    WriteLog(L"Begin CheckAdminRights");
    plat::RegKey root;
    LSTATUS result = ConnectRegistry(host, &root);
    if (result != ERROR_SUCCESS) {
        WriteLog(L"RegConnectRegistry failed with error:%d", static_cast<int>(result));
        return static_cast<DWORD>(result);
    }
    HKEY system = nullptr;
    result = RegOpenKeyExW(root.get(), L"SYSTEM", 0, KEY_READ, &system);
    if (result == ERROR_SUCCESS) RegCloseKey(system);
    root.Close();
    TerminateSession(host);
    WriteLog(L"End CheckAdminRights dwRet=%d", static_cast<int>(result));
    return static_cast<DWORD>(result);
}

LSTATUS ConnectRegistry(const wchar_t* host, plat::RegKey* root) {
    const std::wstring machine = MachineOf(host);
    return RegConnectRegistryW(OrNone(machine), HKEY_LOCAL_MACHINE, root->put());
}

bool Is64BitMachine(const wchar_t* host) {
    plat::RegKey root;
    if (ConnectRegistry(host, &root) != ERROR_SUCCESS) return false;
    plat::RegKey key;
    if (key.Open(root.get(), L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion") != ERROR_SUCCESS) return false;
    std::wstring x86;
    return plat::RegGetString(key.get(), L"ProgramFilesDir (x86)", &x86) == ERROR_SUCCESS && !x86.empty();
}

}  // namespace webnative
