// Directory servers over LDAP (libldap): a connection to one server, a bind
// that never puts the password on the wire in the clear, the root entry's
// attributes and paged subtree searches.
//
// The channel is always protected before anything of the account is sent:
// the LDAPS port (the LdapsPort setting, a DWORD under the key below; 636
// without it) speaks LDAPS, any other port StartTLS; a server that offers
// neither, or whose certificate does not chain to a trust anchor or does not
// name the host the connection was opened to, is refused. Trust anchors: the
// PEM file the machine's setting names (DirectoryTrustAnchorsFile under
// HKEY_LOCAL_MACHINE\SOFTWARE\Nox\Platform: a host path), else the host's
// CA bundle. They are not the update packages' anchors (TrustAnchorsFile,
// WinTrust.h), which name the maker's CA alone.
//
// Host names are resolved by the platform's resolver (NameResolver.h: a data
// root's resolver table answers alone); the certificate is checked against
// the name as given. Neither the password nor anything derived from it is
// logged or kept after the bind.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Secret.h"
#include "WinTypes.h"

// Results beside the Win32 codes: the server offers no protected channel or
// it could not be set up (its certificate refused), and a search or read the
// server failed (the LDAP result code is kept by the connection).
constexpr DWORD ERROR_DS_STRONG_AUTH_REQUIRED = 8232;
constexpr DWORD ERROR_DS_OPERATIONS_ERROR = 8224;
constexpr DWORD ERROR_DS_SERVER_DOWN = 8250;
constexpr DWORD ERROR_DS_SIZELIMIT_EXCEEDED = 8227;

namespace plat {

// The default ports of the two ways in.
constexpr WORD kLdapPort = 389;
constexpr WORD kLdapsPort = 636;

// One search result: the entry's name and, for each attribute asked for (in
// the order asked), its values as text (UTF-8 from the wire; a value that is
// not valid UTF-8 is left out).
struct DirectoryEntry {
    std::wstring dn;
    std::vector<std::vector<std::wstring>> values;
};

class DirectoryConnection {
public:
    DirectoryConnection();
    ~DirectoryConnection();
    DirectoryConnection(const DirectoryConnection&) = delete;
    DirectoryConnection& operator=(const DirectoryConnection&) = delete;

    // Connects to host (a name, an IPv4 address, or an IPv6 address with or
    // without brackets) at port and protects the channel. 0;
    // ERROR_INVALID_PARAMETER for an empty host; ERROR_BAD_NETPATH when the
    // name has no address or nothing answers; ERROR_DS_STRONG_AUTH_REQUIRED
    // when no protected channel could be set up.
    DWORD Open(const std::wstring& host, WORD port);

    // A bind inside the protected channel with account and password. An
    // account "DOMAIN\user" or "user@domain" (no "=") binds by Kerberos
    // first: SASL GSSAPI as user@DOMAIN (the domain in capitals) with
    // credentials got from the realm's KDC with the password, the server
    // named ldap/<host as given to Open>. Where Kerberos cannot be used (no
    // KDC for the realm, no GSSAPI on the server or no key for its name), and
    // for any other account (a DN), a simple bind. 0; ERROR_LOGON_FAILURE
    // when the KDC or the server refuses the account or password (wrong
    // password, unknown or malformed name);
    // ERROR_INVALID_PARAMETER for an empty account or password (an empty
    // password would be an unauthenticated bind that servers take as
    // success); ERROR_DS_SERVER_DOWN when the connection broke; ERROR_NOT_READY
    // before Open succeeded.
    DWORD Bind(const std::wstring& account, const SecretString& password);

    // The first value of an attribute of the server's root entry (rootDSE).
    // 0; ERROR_NOT_FOUND when the entry has no such value; else as Search.
    DWORD ReadRootAttribute(const std::wstring& attribute, std::wstring* value);

    // A subtree search below base with filter (LDAP filter text), asking
    // for attributes, in pages of pageSize entries (the paged results
    // control, not critical); each entry goes to onEntry as it arrives. 0
    // when the search ran to its end; ERROR_DS_SIZELIMIT_EXCEEDED when the
    // server stopped it at a limit (what came before was given);
    // ERROR_DS_OPERATIONS_ERROR for a failed search or page;
    // ERROR_DS_SERVER_DOWN when the connection broke; ERROR_NOT_READY before
    // Open succeeded.
    DWORD Search(const std::wstring& base, const std::wstring& filter, const std::vector<std::wstring>& attributes,
                 int pageSize, const std::function<void(const DirectoryEntry&)>& onEntry);

    // The LDAP result code of the last failed operation (0 when none), for
    // the caller's log.
    int LastResult() const { return lastResult_; }
    void Close();

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    int lastResult_ = 0;
};

}  // namespace plat
