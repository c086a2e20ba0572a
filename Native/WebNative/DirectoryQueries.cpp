#include "DirectoryQueries.h"

#include <algorithm>
#include <cwctype>

#include "Directory.h"
#include "Dns.h"
#include "Errors.h"
#include "Frame.h"
#include "NameResolver.h"
#include "Secret.h"
#include "SystemInfo.h"
#include "Text.h"

namespace webnative {

namespace {

constexpr const wchar_t* kControllerRecords = L"_ldap._tcp.dc._msdcs.";
constexpr const wchar_t* kNamingContext = L"defaultNamingContext";

// The results of the directory natives.
constexpr DWORD kReached = 0;
constexpr DWORD kNotReached = 1;
constexpr DWORD kLogonRefused = 2;

std::wstring Cut(const std::wstring& text, size_t field) { return text.substr(0, field - 1); }

// The computer's DNS domain: what follows the first dot of its full name.
std::wstring OwnDomain() {
    std::wstring fqdn;
    if (!plat::GetComputerFqdn(&fqdn)) return L"";
    const size_t dot = fqdn.find(L'.');
    return dot == std::wstring::npos ? L"" : fqdn.substr(dot + 1);
}

// The controller records of a domain name (see GetDomainControllerNames).
bool ControllerRecords(const std::wstring& domain, std::vector<plat::DnsSrvRecord>* records) {
    std::vector<std::wstring> names;
    if (domain.empty()) {
        names.push_back(OwnDomain());
    } else {
        names.push_back(domain);
        const std::wstring own = OwnDomain();
        if (domain.find(L'.') == std::wstring::npos && plat::EqualsNoCase(own.substr(0, own.find(L'.')), domain))
            names.push_back(own);
    }
    for (const std::wstring& name : names) {
        if (name.empty()) continue;
        records->clear();
        if (plat::DnsQuerySrv(kControllerRecords + name, records) == ERROR_SUCCESS && !records->empty()) return true;
    }
    return false;
}

std::wstring FirstIpv4(const std::wstring& host) {
    std::vector<std::string> addresses;
    if (plat::ResolveDiscoveryName(host, &addresses) != ERROR_SUCCESS || addresses.empty()) return L"";
    return plat::FromUtf8(addresses.front());
}

// Where a server text leads: the (host, port) pairs to try in turn.
std::vector<std::pair<std::wstring, WORD>> Endpoints(const std::wstring& server) {
    std::vector<std::pair<std::wstring, WORD>> out;
    std::wstring host = server;
    WORD port = 0;
    const size_t colon = server.rfind(L':');
    const bool bracketed = !server.empty() && server.front() == L'[';
    if (colon != std::wstring::npos && (bracketed || server.find(L':') == colon)) {
        // "host:port" or "[v6]:port"; a bare IPv6 address has no port.
        const std::wstring digits = server.substr(colon + 1);
        if (bracketed && server[colon - 1] != L']') return out;
        if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), iswdigit)) return out;
        const unsigned long value = std::stoul(digits);
        if (value == 0 || value > 65535) return out;
        host = server.substr(0, colon);
        port = static_cast<WORD>(value);
    }
    if (bracketed && host.size() > 2 && host.back() == L']') host = host.substr(1, host.size() - 2);
    if (port != 0) {
        out.emplace_back(host, port);
        return out;
    }
    // An address names one server; a name may name a domain.
    const bool address =
        host.find(L':') != std::wstring::npos || (!host.empty() && std::all_of(host.begin(), host.end(), [](wchar_t c) {
            return c == L'.' || (c >= L'0' && c <= L'9');
        }));
    std::vector<plat::DnsSrvRecord> records;
    if (!address && ControllerRecords(host, &records)) {
        for (const plat::DnsSrvRecord& r : records) out.emplace_back(r.target, r.port);
        return out;
    }
    if (!host.empty()) out.emplace_back(host, plat::kLdapPort);
    return out;
}

// Connects to the server (its first endpoint that answers) and binds as the
// account: 0, 2 refused, 1 not reached (nothing of the account is sent
// where no protected channel could be set up).
DWORD OpenAndBind(const std::wstring& server, const wchar_t* account, const wchar_t* password,
                  plat::DirectoryConnection* connection) {
    DWORD opened = ERROR_BAD_NETPATH;
    for (const auto& [host, port] : Endpoints(server)) {
        opened = connection->Open(host, port);
        if (opened == ERROR_SUCCESS) break;
        WriteLog(L"Directory server %ls:%u not reached: error %u, LDAP %d", host.c_str(), unsigned(port),
                 unsigned(opened), connection->LastResult());
    }
    if (opened != ERROR_SUCCESS) return kNotReached;
    const plat::SecretString secret(password);
    const DWORD rc = connection->Bind(account, secret);
    if (rc == ERROR_SUCCESS) return kReached;
    WriteLog(L"Directory bind on %ls failed: error %u, LDAP %d", server.c_str(), unsigned(rc),
             connection->LastResult());
    return rc == ERROR_LOGON_FAILURE ? kLogonRefused : kNotReached;
}

bool Missing(const wchar_t* text) { return !text || !*text; }

// The domain part of "DOMAIN\user": false without a backslash.
bool DomainOfUser(const wchar_t* user, std::wstring* domain) {
    const std::wstring text(user);
    const size_t slash = text.find(L'\\');
    if (slash == std::wstring::npos) return false;
    *domain = text.substr(0, slash);
    return true;
}

DWORD SearchComputerObjects(plat::DirectoryConnection* connection, const std::wstring& base, const std::wstring& filter,
                            std::vector<NodeRecord>* records) {
    static const std::vector<std::wstring> kAttributes{L"dNSHostName", L"operatingSystem",
                                                       L"operatingSystemServicePack", L"operatingSystemVersion",
                                                       L"servicePrincipalName"};
    records->clear();
    records->reserve(kFirstRecords);
    const DWORD rc = connection->Search(base, filter, kAttributes, kSearchPageSize, [&](const plat::DirectoryEntry& e) {
        const auto first = [&](size_t i) { return e.values[i].empty() ? std::wstring() : e.values[i].front(); };
        if (e.values[0].empty()) return;  // no dNSHostName: not a node
        if (records->size() == records->capacity()) records->reserve(records->capacity() * 2);
        NodeRecord r;
        r.hostName = Cut(first(0), kHostNameField);
        r.operatingSystem = Cut(first(1), kOperatingSystemField);
        r.servicePack = Cut(first(2), kServicePackField);
        r.osVersion = Cut(first(3), kOsVersionField);
        std::wstring names = first(4);
        for (size_t i = 1; i < e.values[4].size(); ++i)
            if (!e.values[4][i].empty()) names += L";" + e.values[4][i];
        r.principalNames = Cut(names, kPrincipalNamesField);
        records->push_back(std::move(r));
    });
    if (rc == ERROR_SUCCESS) return kReached;
    WriteLog(L"Computer search failed: error %u, LDAP %d", unsigned(rc), connection->LastResult());
    records->clear();
    records->shrink_to_fit();
    return kNotReached;
}

// The domain controller of the domain that account names: 0,
// ERROR_NO_SUCH_DOMAIN, or kLogonRefused when it names none or the lookup
// fails otherwise.
DWORD ControllerOfUser(const wchar_t* account, DomainController* dc) {
    std::wstring netbios;
    if (!DomainOfUser(account, &netbios)) return kLogonRefused;
    const DWORD rc = GetDomainControllerNames(netbios, dc);
    if (rc == ERROR_SUCCESS || rc == ERROR_NO_SUCH_DOMAIN) return rc;
    return kLogonRefused;
}

}  // namespace

std::wstring EscapeNamePattern(const std::wstring& pattern) {
    std::wstring out;
    // The characters a filter value escapes, each as its code in hexadecimal.
    static const std::pair<wchar_t, const wchar_t*> kEscapes[] = {
        {L'(', L"\\28"}, {L')', L"\\29"}, {L'\\', L"\\5c"}, {L'\0', L"\\00"}};
    for (const wchar_t c : pattern) {
        const auto escape =
            std::find_if(std::begin(kEscapes), std::end(kEscapes), [c](const auto& e) { return e.first == c; });
        if (escape != std::end(kEscapes))
            out += escape->second;
        else if (c != L'*' || out.empty() || out.back() != L'*')
            out += c;
    }
    return out;
}

DWORD BuildComputerFilter(const std::wstring& pattern, const std::wstring& category, bool sql, bool exchange,
                          std::wstring* filter) {
    static const std::pair<const wchar_t*, const wchar_t*> kCategories[] = {
        {L"Windows Server 2008", L"(operatingSystem=*2008*)"},
        {L"Windows Server 2003", L"(operatingSystem=*2003*)"},
        {L"Windows 2000 Server", L"(operatingSystem=*2000 Server*)"},
        {L"Windows XP", L"(operatingSystem=*Windows XP*)"},
        {L"Windows Vista", L"(operatingSystem=*Windows Vista*)"},
        {L"Windows 7", L"(operatingSystem=*Windows 7*)"},
        {L"All Servers", L"(operatingSystem=*Server*)"},
        {L"All Desktops", L"(!(operatingSystem=*Server*))"},
    };
    std::wstring text = L"(&(objectClass=computer)(name=";
    text += pattern.empty() ? L"*" : EscapeNamePattern(pattern);
    text += L")";
    for (const auto& [name, condition] : kCategories)
        if (category == name) text += condition;
    if (sql) text += L"(servicePrincipalName=*MSSQLSvc*)";
    if (exchange) text += L"(servicePrincipalName=*exchangeMDB*)";
    text += L")";
    if (text.size() > kFilterChars) return ERROR_INVALID_PARAMETER;
    *filter = std::move(text);
    return ERROR_SUCCESS;
}

std::wstring ControllerServer(const std::wstring& host, WORD port) {
    if (port == plat::kLdapPort) return host;
    const bool v6 = host.find(L':') != std::wstring::npos;
    return (v6 ? L"[" + host + L"]" : host) + L":" + std::to_wstring(port);
}

DWORD GetDomainControllerNames(const std::wstring& domain, DomainController* controller) {
    std::vector<plat::DnsSrvRecord> records;
    if (!ControllerRecords(domain, &records)) return ERROR_NO_SUCH_DOMAIN;
    // Only a controller with an address is taken.
    for (const plat::DnsSrvRecord& r : records) {
        const std::wstring address = FirstIpv4(r.target);
        if (address.empty()) continue;
        controller->name = r.target;
        controller->address = address;
        controller->port = r.port;
        return ERROR_SUCCESS;
    }
    return ERROR_NO_SUCH_DOMAIN;
}

DWORD ListDomainControllers(const std::wstring& domain, std::vector<std::wstring>* names) {
    names->clear();
    DomainController located;
    if (const DWORD rc = GetDomainControllerNames(domain, &located)) return rc;
    std::vector<plat::DnsSrvRecord> records;
    if (ControllerRecords(domain, &records))
        for (const plat::DnsSrvRecord& r : records)
            if (!r.target.empty() && std::find(names->begin(), names->end(), r.target) == names->end())
                names->push_back(r.target);
    if (names->empty()) names->push_back(located.name);
    return ERROR_SUCCESS;
}

DWORD VerifyDirectoryAccount(const wchar_t* domain, const wchar_t* account, const wchar_t* password) {
    if (Missing(account) || Missing(password)) return ERROR_INVALID_PARAMETER;
    std::wstring first;
    std::wstring second;
    if (!Missing(domain)) {
        first = domain;
    } else {
        DomainController dc;
        if (const DWORD rc = ControllerOfUser(account, &dc)) return rc;
        first = ControllerServer(dc.name, dc.port);
        second = ControllerServer(dc.address, dc.port);
    }
    {
        plat::DirectoryConnection connection;
        const DWORD rc = OpenAndBind(first, account, password, &connection);
        if (rc != kNotReached) return rc;
    }
    plat::DirectoryConnection connection;
    return OpenAndBind(second, account, password, &connection);
}

DWORD BindComputerSearch(const std::wstring& server, const wchar_t* user, const wchar_t* password,
                         const std::wstring& pattern, const std::wstring& category, bool sql, bool exchange,
                         std::vector<NodeRecord>* records) {
    records->clear();
    std::wstring filter;
    if (const DWORD rc = BuildComputerFilter(pattern, category, sql, exchange, &filter)) return rc;
    plat::DirectoryConnection connection;
    if (const DWORD rc = OpenAndBind(server, user, password, &connection)) return rc;
    std::wstring base;
    if (connection.ReadRootAttribute(kNamingContext, &base) != ERROR_SUCCESS || base.empty()) {
        WriteLog(L"No default naming context on %ls", server.c_str());
        return kNotReached;
    }
    return SearchComputerObjects(&connection, base, filter, records);
}

DWORD BrowseComputers(const wchar_t* server, const wchar_t* user, const wchar_t* password, const std::wstring& pattern,
                      const std::wstring& category, bool sql, bool exchange, std::vector<NodeRecord>* records) {
    records->clear();
    if (Missing(user) || Missing(password)) return ERROR_INVALID_PARAMETER;
    if (!Missing(server)) return BindComputerSearch(server, user, password, pattern, category, sql, exchange, records);
    DomainController dc;
    if (const DWORD located = ControllerOfUser(user, &dc)) return located;
    if (dc.name.empty()) return kReached;
    DWORD rc = BindComputerSearch(ControllerServer(dc.name, dc.port), user, password, pattern, category, sql, exchange,
                                  records);
    if (rc == kNotReached)
        rc = BindComputerSearch(ControllerServer(dc.address, dc.port), user, password, pattern, category, sql, exchange,
                                records);
    return rc;
}

}  // namespace webnative
