// A directory server for tests: slapd on a free loopback port with a
// configuration generated into a folder of its own (the suffix
// "dc=corp,dc=example" in an mdb database, a small schema of computer objects
// and a root entry that names its default naming context), stopped when the
// object goes. Its certificates come from test CAs made with openssl once per
// test process. Entries are loaded with ldapadd as the database's root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace nox_test {

class SlapdPeer {
public:
    // The server's channel: StartTLS with a certificate of the test CA (for
    // "dc1.corp.example" to "dc3.corp.example" and 127.0.0.1), the same
    // names from another CA, or no TLS at all.
    enum class Tls { kTestCa, kOtherCa, kNone };

    static constexpr const char* kSuffix = "dc=corp,dc=example";
    static constexpr const char* kRootDn = "cn=admin,dc=corp,dc=example";

    SlapdPeer() = default;
    ~SlapdPeer() { Stop(); }
    SlapdPeer(const SlapdPeer&) = delete;
    SlapdPeer& operator=(const SlapdPeer&) = delete;

    // Starts slapd with its size limit (entries of one search without
    // paging) and the limit of all pages of one search together (-1: none).
    // False with the reason (a missing tool or a failed start).
    // With TLS the server also speaks LDAPS on a port of its own.
    bool Start(Tls tls, int sizeLimit, std::string* whyNot, int pagedTotalLimit = -1);
    // Before Start: SASL GSSAPI with the keys of keytab (a KdcPeer's service
    // principals ldap/<name>) under krb5Config, the realm's users mapped to
    // uid=<user>,ou=people,... .
    void UseKerberos(const std::string& keytab, const std::string& krb5Config, const std::string& realm);
    void Stop();
    uint16_t Port() const { return port_; }
    uint16_t LdapsPort() const { return ldapsPort_; }
    // The test CA's certificate (PEM): the trust anchor of the tests; and
    // the other CA's.
    static std::string TestCaFile();
    static std::string OtherCaFile();

    // Adds the LDIF text's entries (ldapadd as the root, inside TLS unless
    // the server has none). False with ldapadd's output.
    bool Add(const std::string& ldif, std::string* output) const;
    // The base entries: the suffix, "ou=people" with the account
    // uid=<user>,ou=people,... and its password, and "ou=computers".
    static std::string BaseLdif(const std::string& user, const std::string& password);
    // slapd's log of connections and operations ("BIND dn=..." lines).
    std::string Log() const;

private:
    std::string folder_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t ldapsPort_ = 0;
    Tls tls_ = Tls::kNone;
    std::string keytab_;
    std::string krb5Config_;
    std::string realm_;
};

}  // namespace nox_test
