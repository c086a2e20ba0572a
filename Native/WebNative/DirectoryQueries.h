// The directory queries of the web service: verifying a directory account,
// the controllers of a domain, and computers found by name, operating system
// and the services they offer.
//
// Controllers are located by the DNS service records
// "_ldap._tcp.dc._msdcs.<domain>" (Dns.h: a data root's "resolver/srv" table
// answers alone) and their addresses by the platform's resolver. A server
// text is a host, "host:port" or "[IPv6 address]:port"; a host without a port
// that has controller records of its own (a domain's name) means its first
// controller that answers, any other host port 389. The empty text means the
// computer's own DNS domain. Every connection is protected before the
// account goes out (Directory.h); no password is ever logged.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

namespace webnative {

// The longest filter, in characters.
inline constexpr size_t kFilterChars = 259;
// Each field's room with its terminator: longer values are cut to fit.
inline constexpr size_t kHostNameField = 256;
inline constexpr size_t kOperatingSystemField = 256;
inline constexpr size_t kServicePackField = 16;
inline constexpr size_t kOsVersionField = 16;
inline constexpr size_t kPrincipalNamesField = 1024;
// The page size of the computer search, and the first room of its array.
inline constexpr int kSearchPageSize = 1000;
inline constexpr size_t kFirstRecords = 100;

// One computer found: dNSHostName, operatingSystem,
// operatingSystemServicePack, operatingSystemVersion and the
// servicePrincipalName values joined by ";".
struct NodeRecord {
    std::wstring hostName;
    std::wstring operatingSystem;
    std::wstring servicePack;
    std::wstring osVersion;
    std::wstring principalNames;
};

// The filter value of a name pattern: '*' stays a wildcard (a run of them is
// one), the characters the filter syntax reserves ("(", ")", "\" and NUL)
// become their escapes ("\28", "\29", "\5c", "\00").
std::wstring EscapeNamePattern(const std::wstring& pattern);
// The computer filter: the object class computer, the name pattern (empty:
// any name), the category's operating-system condition (exact,
// case-sensitive names; none for others or an empty one), servicePrincipalName
// containing "MSSQLSvc" when sql and "exchangeMDB" when exchange. 0, or
// ERROR_INVALID_PARAMETER when it would exceed kFilterChars (never cut).
DWORD BuildComputerFilter(const std::wstring& pattern, const std::wstring& category, bool sql, bool exchange,
                          std::wstring* filter);

// A domain's controller: its DNS name, the first IPv4 address of it and the
// port its records name (a server text of both: ControllerServer).
struct DomainController {
    std::wstring name;
    std::wstring address;
    WORD port = 389;
};
std::wstring ControllerServer(const std::wstring& host, WORD port);

// The first controller with an address of a DNS or NetBIOS domain name (a
// name without a dot also stands for the computer's DNS domain when that
// domain's first label is the name); the empty name is the computer's own
// domain. 0, or ERROR_NO_SUCH_DOMAIN.
DWORD GetDomainControllerNames(const std::wstring& domain, DomainController* controller);
// The DNS names of the domain's controllers, each once, in the records'
// order; the locator's controller when the records name none. The locator's
// error, or 0.
DWORD ListDomainControllers(const std::wstring& domain, std::vector<std::wstring>* names);

// verifyADAccount: 0 the account binds; 2 the directory refuses the logon
// or the account names no domain; 1 no directory reached; 1355 an unknown
// domain; 87 a missing (null or empty) account or password.
DWORD VerifyDirectoryAccount(const wchar_t* domain, const wchar_t* account, const wchar_t* password);
// The computers the filter finds on one server, as user: 0 and the records;
// 2 a refused logon; 1 no directory reached, no default naming context or a
// failed (or cut short) search, with no records; 87 a filter too long,
// nothing sent.
DWORD BindComputerSearch(const std::wstring& server, const wchar_t* user, const wchar_t* password,
                         const std::wstring& pattern, const std::wstring& category, bool sql, bool exchange,
                         std::vector<NodeRecord>* records);
// browseNodes without the Java side: on server, or (server null or empty)
// on the controller of the domain the user names ("DOMAIN\user"), trying
// its address when its name does not answer. 0 and the records; 1, 2, 87 or
// 1355 as for VerifyDirectoryAccount (87 also for a filter too long).
DWORD BrowseComputers(const wchar_t* server, const wchar_t* user, const wchar_t* password, const std::wstring& pattern,
                      const std::wstring& category, bool sql, bool exchange, std::vector<NodeRecord>* records);

}  // namespace webnative
