// The connection's socket is opened here (to the address the platform's
// resolver gives) and handed to libldap with the URL of the name as given,
// so that the certificate is checked against that name. Each connection has
// TLS options and a TLS context of its own; nothing global is changed.
#include "Directory.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>
#include <lber.h>
#include <ldap.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openldap.h>
#include <poll.h>
#include <sasl/sasl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "Errors.h"
#include "HostNames.h"
#include "NameResolver.h"
#include "Registry.h"
#include "Text.h"
#include "UniqueFd.h"

#pragma GCC visibility pop

namespace plat {

namespace {

// How long a connection attempt and each operation may take.
constexpr int kConnectMilliseconds = 10000;
constexpr int kOperationSeconds = 120;
constexpr const char* kHostCaBundle = "/etc/ssl/certs/ca-certificates.crt";

constexpr const wchar_t* kSettingsKey = L"SOFTWARE\\Nox\\Platform";

// The machine's settings of the connections: the trust anchors and the
// port that speaks LDAPS.
struct Settings {
    std::string trustAnchors = kHostCaBundle;
    WORD ldapsPort = kLdapsPort;
};

Settings ReadSettings() {
    Settings settings;
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kSettingsKey) != ERROR_SUCCESS) return settings;
    std::wstring file;
    if (RegGetString(key.get(), L"DirectoryTrustAnchorsFile", &file) == ERROR_SUCCESS && !file.empty())
        settings.trustAnchors = ToUtf8(file);
    DWORD port = 0;
    if (RegGetDword(key.get(), L"LdapsPort", &port) == ERROR_SUCCESS && port > 0 && port <= 0xFFFF)
        settings.ldapsPort = static_cast<WORD>(port);
    return settings;
}

// The Kerberos principal of an account in "DOMAIN\user" or "user@domain"
// form (the realm is the domain in capitals); false for any other account.
bool KerberosName(const std::wstring& account, std::string* user, std::string* realm) {
    // A DN (its escapes hold backslashes) is never a Kerberos name.
    if (account.find(L'=') != std::wstring::npos) return false;
    std::wstring u;
    std::wstring r;
    const size_t slash = account.find(L'\\');
    const size_t at = account.rfind(L'@');
    if (slash != std::wstring::npos) {
        r = account.substr(0, slash);
        u = account.substr(slash + 1);
    } else if (at != std::wstring::npos) {
        u = account.substr(0, at);
        r = account.substr(at + 1);
    } else {
        return false;
    }
    if (u.empty() || r.empty()) return false;
    *user = ToUtf8(u);
    *realm = ToUtf8(ToUpper(r));
    return true;
}

// How a Kerberos bind ended: bound, refused (the KDC or the server refused
// the account or password), or not usable here (no KDC for the realm, no
// GSSAPI on either side, no key for the server's name).
enum class Kerberos { kBound, kRefused, kUnavailable };

bool RefusedByKdc(krb5_error_code rc) {
    switch (rc) {
        case KRB5KDC_ERR_PREAUTH_FAILED:
        case KRB5KRB_AP_ERR_BAD_INTEGRITY:
        case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
        case KRB5KDC_ERR_CLIENT_REVOKED:
        case KRB5KDC_ERR_KEY_EXP:
        case KRB5KDC_ERR_NAME_EXP:
        case KRB5KDC_ERR_POLICY:
        case KRB5_PREAUTH_FAILED:
            return true;
        default:
            return false;
    }
}

// The GSSAPI mechanism asks only for an authorization identity: none, so
// the server takes the authenticated one.
int NoInteraction(LDAP*, unsigned, void*, void* prompts) {
    for (auto* p = static_cast<sasl_interact_t*>(prompts); p && p->id != SASL_CB_LIST_END; ++p) {
        p->result = "";
        p->len = 0;
    }
    return LDAP_SUCCESS;
}

// One Kerberos context, principal and credentials cache, freed in order.
struct KerberosLogon {
    krb5_context context = nullptr;
    krb5_principal principal = nullptr;
    krb5_ccache cache = nullptr;
    krb5_creds creds{};
    bool haveCreds = false;
    ~KerberosLogon() {
        if (haveCreds) krb5_free_cred_contents(context, &creds);
        if (cache) krb5_cc_destroy(context, cache);
        if (principal) krb5_free_principal(context, principal);
        if (context) krb5_free_context(context);
    }
};

// One socket address of host, or none.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// The socket address of a numeric IPv4 address text, or (withV6) of an IPv6
// one; false when text is no such address.
bool NumericAddress(const std::string& text, WORD port, bool withV6, Address* a) {
    *a = Address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a->storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a->storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        a->length = sizeof(sockaddr_in);
    } else if (withV6 && ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        a->length = sizeof(sockaddr_in6);
    }
    return a->length != 0;
}

std::vector<Address> AddressesOf(const std::wstring& host, WORD port) {
    std::vector<Address> out;
    const std::string text = ToUtf8(host);
    Address a;
    if (NumericAddress(text, port, true, &a)) {
        out.push_back(a);
        return out;
    }
    std::vector<std::string> found;
    if (ResolveDiscoveryName(host, &found) != ERROR_SUCCESS) return out;
    for (const std::string& address : found)
        if (NumericAddress(address, port, false, &a)) out.push_back(a);
    return out;
}

// A connected blocking socket, or none.
UniqueFd ConnectTo(const Address& address) {
    UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fd;
    int rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd.Get(), POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        rc = ::poll(&p, 1, kConnectMilliseconds) == 1 &&
                     ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0
                 ? 0
                 : -1;
    }
    if (rc != 0 || ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK) != 0) return UniqueFd();
    // Requests are small and each waits for its answer: without this every
    // one after the first waits for the peer's delayed acknowledgement.
    const int on = 1;
    (void)::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    return fd;
}

DWORD FromLdap(int rc) {
    switch (rc) {
        case LDAP_SUCCESS:
            return ERROR_SUCCESS;
        case LDAP_SERVER_DOWN:
        case LDAP_CONNECT_ERROR:
        case LDAP_TIMEOUT:
            return ERROR_DS_SERVER_DOWN;
        case LDAP_SIZELIMIT_EXCEEDED:
        case LDAP_ADMINLIMIT_EXCEEDED:
            return ERROR_DS_SIZELIMIT_EXCEEDED;
        case LDAP_STRONG_AUTH_REQUIRED:
        case LDAP_CONFIDENTIALITY_REQUIRED:
            return ERROR_DS_STRONG_AUTH_REQUIRED;
        default:
            return ERROR_DS_OPERATIONS_ERROR;
    }
}

std::wstring TextOf(const berval* value) {
    std::wstring text;
    if (!value || !value->bv_val) return text;
    if (!FromUtf8Strict(std::string_view(value->bv_val, value->bv_len), &text)) text.clear();
    return text;
}

// One entry's name and values of the attributes asked for, to onEntry.
void TakeEntry(LDAP* ld, LDAPMessage* e, const std::vector<std::string>& names,
               const std::function<void(const DirectoryEntry&)>& onEntry) {
    DirectoryEntry entry;
    if (char* dn = ldap_get_dn(ld, e)) {
        entry.dn = FromUtf8(dn);
        ldap_memfree(dn);
    }
    for (const std::string& n : names) {
        std::vector<std::wstring> texts;
        berval** values = ldap_get_values_len(ld, e, n.c_str());
        for (berval** v = values; v && *v; ++v) {
            std::wstring text;
            if (FromUtf8Strict(std::string_view((*v)->bv_val, (*v)->bv_len), &text)) texts.push_back(std::move(text));
        }
        ldap_value_free_len(values);
        entry.values.push_back(std::move(texts));
    }
    onEntry(entry);
}

// A SASL GSSAPI bind as user@realm: initial credentials got from the KDC
// with the password (which goes to no one; the KDC sees only what is
// derived from it) into a memory cache of this bind alone, the calling
// thread's cache for GSS-API while the bind runs. The server's principal is
// ldap/<the host as given>, as the certificate was checked against it.
Kerberos KerberosBind(LDAP* ld, const std::string& user, const std::string& realm, const SecretBytes& password,
                      int* ldapResult) {
    *ldapResult = 0;
    KerberosLogon logon;
    if (krb5_init_context(&logon.context) != 0) {
        logon.context = nullptr;
        return Kerberos::kUnavailable;
    }
    if (krb5_build_principal_ext(logon.context, &logon.principal, static_cast<unsigned>(realm.size()), realm.data(),
                                 static_cast<unsigned>(user.size()), user.data(), 0) != 0) {
        logon.principal = nullptr;
        return Kerberos::kUnavailable;
    }
    const krb5_error_code got = krb5_get_init_creds_password(logon.context, &logon.creds, logon.principal,
                                                             password.c_str(), nullptr, nullptr, 0, nullptr, nullptr);
    if (got != 0) return RefusedByKdc(got) ? Kerberos::kRefused : Kerberos::kUnavailable;
    logon.haveCreds = true;
    char* cacheName = nullptr;
    if (krb5_cc_new_unique(logon.context, "MEMORY", nullptr, &logon.cache) != 0) {
        logon.cache = nullptr;
        return Kerberos::kUnavailable;
    }
    if (krb5_cc_initialize(logon.context, logon.cache, logon.principal) != 0 ||
        krb5_cc_store_cred(logon.context, logon.cache, &logon.creds) != 0 ||
        krb5_cc_get_full_name(logon.context, logon.cache, &cacheName) != 0)
        return Kerberos::kUnavailable;
    OM_uint32 minor = 0;
    const char* previous = nullptr;
    const OM_uint32 major = gss_krb5_ccache_name(&minor, cacheName, &previous);
    const std::string restore = previous ? previous : "";
    krb5_free_string(logon.context, cacheName);
    if (GSS_ERROR(major)) return Kerberos::kUnavailable;
    int rc = ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
    if (rc == LDAP_OPT_SUCCESS)
        rc = ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET, NoInteraction,
                                          nullptr);
    (void)gss_krb5_ccache_name(&minor, restore.empty() ? nullptr : restore.c_str(), nullptr);
    *ldapResult = rc;
    switch (rc) {
        case LDAP_SUCCESS:
            return Kerberos::kBound;
        case LDAP_AUTH_METHOD_NOT_SUPPORTED:
        case LDAP_NOT_SUPPORTED:
        case LDAP_LOCAL_ERROR:
        case LDAP_AUTH_UNKNOWN:
            return Kerberos::kUnavailable;
        default:
            return Kerberos::kRefused;
    }
}

}  // namespace

struct DirectoryConnection::Handle {
    LDAP* ld = nullptr;
    ~Handle() {
        if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
};

DirectoryConnection::DirectoryConnection() = default;
DirectoryConnection::~DirectoryConnection() = default;

void DirectoryConnection::Close() { handle_.reset(); }

DWORD DirectoryConnection::Open(const std::wstring& hostText, WORD port) {
    Close();
    lastResult_ = 0;
    std::wstring host = hostText;
    if (host.size() > 2 && host.front() == L'[' && host.back() == L']') host = host.substr(1, host.size() - 2);
    if (host.empty() || port == 0) return ERROR_INVALID_PARAMETER;
    // libldap's global defaults are read once, by the first handle.
    static std::once_flag initialised;
    std::call_once(initialised, [] {
        int version = 0;
        ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
    });

    const std::vector<Address> addresses = AddressesOf(host, port);
    UniqueFd fd;
    for (const Address& a : addresses)
        if ((fd = ConnectTo(a))) break;
    if (!fd) return ERROR_BAD_NETPATH;

    const Settings settings = ReadSettings();
    const bool ldaps = port == settings.ldapsPort;
    const std::string name = ToUtf8(host);
    const std::string url = std::string(ldaps ? "ldaps://" : "ldap://") +
                            (host.find(L':') != std::wstring::npos ? "[" + name + "]" : name) + ":" +
                            std::to_string(port);
    auto handle = std::make_unique<Handle>();
    if (ldap_init_fd(fd.Get(), LDAP_PROTO_TCP, url.c_str(), &handle->ld) != LDAP_SUCCESS || !handle->ld)
        return ERROR_BAD_NETPATH;
    // The handle owns the socket now (ldap_unbind closes it).
    (void)fd.Release();
    LDAP* ld = handle->ld;
    const int version = LDAP_VERSION3;
    timeval operation{kOperationSeconds, 0};
    timeval network{kConnectMilliseconds / 1000, 0};
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    const int minimum = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    const int newContext = 0;
    if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operation) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, settings.trustAnchors.c_str()) != LDAP_OPT_SUCCESS ||
        ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &newContext) != LDAP_OPT_SUCCESS)
        return ERROR_DS_STRONG_AUTH_REQUIRED;
    // The socket stays open with a timeout of its own for each read.
    const int rc = ldaps ? ldap_install_tls(ld) : ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS || !ldap_tls_inplace(ld)) {
        lastResult_ = rc;
        return ERROR_DS_STRONG_AUTH_REQUIRED;
    }
    handle_ = std::move(handle);
    return ERROR_SUCCESS;
}

DWORD DirectoryConnection::Bind(const std::wstring& account, const SecretString& password) {
    if (!handle_) return ERROR_NOT_READY;
    if (account.empty() || password.empty()) return ERROR_INVALID_PARAMETER;
    // Open never leaves a connection without TLS; checked again where the
    // password is about to go out.
    if (!ldap_tls_inplace(handle_->ld)) return ERROR_DS_STRONG_AUTH_REQUIRED;
    SecretBytes secret(ToUtf8(password.str()));
    std::string user;
    std::string realm;
    if (KerberosName(account, &user, &realm)) {
        int rc = 0;
        const Kerberos outcome = KerberosBind(handle_->ld, user, realm, secret, &rc);
        lastResult_ = rc;
        if (outcome == Kerberos::kBound) return ERROR_SUCCESS;
        if (outcome == Kerberos::kRefused)
            return rc == LDAP_SUCCESS || rc == LDAP_INVALID_CREDENTIALS || rc == LDAP_INSUFFICIENT_ACCESS ||
                           rc == LDAP_INAPPROPRIATE_AUTH
                       ? ERROR_LOGON_FAILURE
                       : FromLdap(rc);
        // No Kerberos for this realm or server: the simple bind inside TLS.
    }
    const std::string dn = ToUtf8(account);
    berval credentials{static_cast<ber_len_t>(secret.size()), const_cast<char*>(secret.c_str())};
    const int rc = ldap_sasl_bind_s(handle_->ld, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
    lastResult_ = rc;
    switch (rc) {
        case LDAP_SUCCESS:
            return ERROR_SUCCESS;
        case LDAP_INVALID_CREDENTIALS:
        case LDAP_INVALID_DN_SYNTAX:
        case LDAP_INAPPROPRIATE_AUTH:
        case LDAP_INSUFFICIENT_ACCESS:
        case LDAP_NO_SUCH_OBJECT:
            return ERROR_LOGON_FAILURE;
        default:
            return FromLdap(rc);
    }
}

DWORD DirectoryConnection::ReadRootAttribute(const std::wstring& attribute, std::wstring* value) {
    if (!handle_) return ERROR_NOT_READY;
    const std::string name = ToUtf8(attribute);
    char* attrs[] = {const_cast<char*>(name.c_str()), nullptr};
    LDAPMessage* result = nullptr;
    const int rc = ldap_search_ext_s(handle_->ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr,
                                     nullptr, 1, &result);
    DWORD out = FromLdap(rc);
    lastResult_ = rc;
    if (out == ERROR_SUCCESS) {
        out = ERROR_NOT_FOUND;
        if (LDAPMessage* entry = ldap_first_entry(handle_->ld, result)) {
            berval** values = ldap_get_values_len(handle_->ld, entry, name.c_str());
            if (values && values[0]) {
                *value = TextOf(values[0]);
                out = ERROR_SUCCESS;
            }
            ldap_value_free_len(values);
        }
    }
    if (result) ldap_msgfree(result);
    return out;
}

DWORD DirectoryConnection::Search(const std::wstring& baseText, const std::wstring& filterText,
                                  const std::vector<std::wstring>& attributes, int pageSize,
                                  const std::function<void(const DirectoryEntry&)>& onEntry) {
    if (!handle_) return ERROR_NOT_READY;
    LDAP* ld = handle_->ld;
    const std::string base = ToUtf8(baseText);
    const std::string filter = ToUtf8(filterText);
    std::vector<std::string> names;
    for (const std::wstring& a : attributes) names.push_back(ToUtf8(a));
    std::vector<char*> attrs;
    for (std::string& n : names) attrs.push_back(n.data());
    attrs.push_back(nullptr);

    berval* cookie = nullptr;
    DWORD out = ERROR_SUCCESS;
    for (;;) {
        LDAPControl* page = nullptr;
        int rc = ldap_create_page_control(ld, static_cast<ber_int_t>(pageSize), cookie, 0, &page);
        if (rc != LDAP_SUCCESS) {
            out = FromLdap(rc);
            break;
        }
        LDAPControl* controls[] = {page, nullptr};
        // Entries are taken as they arrive, while the server sends the rest.
        int id = 0;
        rc = ldap_search_ext(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs.data(), 0, controls, nullptr,
                             nullptr, LDAP_NO_LIMIT, &id);
        ldap_control_free(page);
        lastResult_ = rc;
        LDAPMessage* result = nullptr;
        while (rc == LDAP_SUCCESS) {
            timeval wait{kOperationSeconds, 0};
            LDAPMessage* message = nullptr;
            const int type = ldap_result(ld, id, LDAP_MSG_ONE, &wait, &message);
            if (type == LDAP_RES_SEARCH_RESULT) {
                result = message;
                break;
            }
            if (type <= 0) {
                rc = type == 0 ? LDAP_TIMEOUT : LDAP_SERVER_DOWN;
                if (message) ldap_msgfree(message);
                if (type == 0) ldap_abandon_ext(ld, id, nullptr, nullptr);
                break;
            }
            if (type == LDAP_RES_SEARCH_ENTRY) TakeEntry(ld, message, names, onEntry);
            ldap_msgfree(message);
        }
        int code = rc;
        LDAPControl** returned = nullptr;
        if (result && ldap_parse_result(ld, result, &code, nullptr, nullptr, nullptr, &returned, 0) != LDAP_SUCCESS)
            code = LDAP_DECODING_ERROR;
        if (result) ldap_msgfree(result);
        if (cookie) ber_bvfree(cookie);
        cookie = nullptr;
        if (code == LDAP_SUCCESS) {
            LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr);
            ber_int_t estimate = 0;
            berval next{0, nullptr};
            if (response && ldap_parse_pageresponse_control(ld, response, &estimate, &next) == LDAP_SUCCESS &&
                next.bv_len > 0) {
                cookie = ber_bvdup(&next);
                ber_memfree(next.bv_val);
            } else if (next.bv_val) {
                ber_memfree(next.bv_val);
            }
        }
        ldap_controls_free(returned);
        if (code != LDAP_SUCCESS) {
            lastResult_ = code;
            out = FromLdap(code);
            break;
        }
        if (!cookie) break;
    }
    if (cookie) ber_bvfree(cookie);
    return out;
}

}  // namespace plat
