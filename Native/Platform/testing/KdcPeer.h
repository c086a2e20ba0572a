// A Kerberos KDC for tests: MIT krb5kdc on a free loopback port with a realm
// database, a kdc.conf and a krb5.conf generated into a folder of its own,
// stopped when the object goes. Principals and keytabs are made with
// kdb5_util and kadmin.local, tickets with kinit; each tool is given this
// KDC's configuration, nothing of the host's is read or changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace nox_test {

class KdcPeer {
public:
    KdcPeer() = default;
    ~KdcPeer() { Stop(); }
    KdcPeer(const KdcPeer&) = delete;
    KdcPeer& operator=(const KdcPeer&) = delete;

    // The tools the KDC needs, or why not (the packages to install).
    static bool Installed(std::string* whyNot);
    // Creates the realm's database and starts the KDC. False with the reason.
    bool Start(const std::string& realm, std::string* whyNot);
    void Stop();
    uint16_t Port() const { return port_; }
    // The client's configuration (KRB5_CONFIG): this realm's KDC, TCP only,
    // no DNS; an acceptor takes any host name its keytab has a key for.
    std::string Krb5Config() const { return folder_ + "/krb5.conf"; }

    // A user principal with its password. False with kadmin.local's output.
    bool AddUser(const std::string& name, const std::string& password, std::string* output) const;
    // A service principal with a random key, its keys added to keytab.
    bool AddService(const std::string& principal, const std::string& keytab, std::string* output) const;
    // A ticket for the user (a principal AddUser made) in ccache, got with
    // its key (kinit -k from a keytab of its own).
    bool Kinit(const std::string& user, const std::string& ccache, std::string* output) const;
    // The principals that ccache holds tickets of (klist), one a line.
    std::string Tickets(const std::string& ccache) const;

private:
    bool Admin(const std::string& query, std::string* output) const;
    std::string folder_;
    std::string realm_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace nox_test
