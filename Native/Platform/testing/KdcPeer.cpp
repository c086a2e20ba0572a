/*
 * Runs krb5kdc for a test realm and drives the MIT administration and client tools against it.
 * Start writes both configuration files, creates the database once and launches the KDC with the
 * helpers shared with the HTTP peers. Each tool is run through env, which sets the Kerberos
 * variables for that child alone and leaves the test process's environment untouched. The
 * database, the configurations and the users' keytabs all lie in folder_, so Start has to come
 * before the other operations, and AddUser before Kinit for the same user.
 */
#include "KdcPeer.h"

#include <unistd.h>

#include <vector>

#include "HttpPeers.h"
#include "SignedImages.h"
#include "TestSupport.h"

namespace nox_test {

namespace {

// Full paths make the check in Installed look at the very files that are run later, whatever the
// PATH holds.
constexpr const char* kKdc = "/usr/sbin/krb5kdc";
constexpr const char* kDbUtil = "/usr/sbin/kdb5_util";
constexpr const char* kAdmin = "/usr/sbin/kadmin.local";
constexpr const char* kKinit = "/usr/bin/kinit";
constexpr const char* kKlist = "/usr/bin/klist";

}  // namespace

// Stops at the first missing tool and names it; whyNot is left alone on success.
bool KdcPeer::Installed(std::string* whyNot) {
    for (const char* tool : {kKdc, kDbUtil, kAdmin, kKinit, kKlist})
        if (::access(tool, X_OK) != 0) {
            *whyNot = std::string(tool) +
                      " is not installed (packages krb5-kdc, krb5-admin-server, krb5-user, "
                      "libsasl2-modules-gssapi-mit)";
            return false;
        }
    return true;
}

bool KdcPeer::Start(const std::string& realm, std::string* whyNot) {
    if (!Installed(whyNot)) return false;
    realm_ = realm;
    folder_ = MakeTempFolder("kdc");
    const std::string d = folder_;
    // Each try has a new port, so both files are written again: kdc.conf says where the KDC
    // listens and krb5.conf where clients look for it, and the two must agree.
    for (int tries = 0; tries < 5; ++tries) {
        port_ = FreeLoopbackPort();
        const std::string port = std::to_string(port_);
        WriteHostFile(d + "/kdc.conf", "[kdcdefaults]\n kdc_ports = " + port + "\n kdc_tcp_ports = " + port +
                                           "\n[realms]\n " + realm + " = {\n  database_name = " + d +
                                           "/principal\n  key_stash_file = " + d + "/stash\n  acl_file = " + d +
                                           "/kadm5.acl\n  kdc_ports = " + port + "\n  kdc_tcp_ports = " + port +
                                           "\n }\n[logging]\n kdc = FILE:" + d + "/kdc.log\n");
        // A udp_preference_limit of 1 makes clients try TCP first, the protocol that WaitListening
        // probes. With the DNS lookups off, the realm is found through this file alone.
        WriteHostFile(d + "/krb5.conf", "[libdefaults]\n default_realm = " + realm +
                                            "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n rdns = false\n"
                                            " dns_canonicalize_hostname = false\n udp_preference_limit = 1\n"
                                            " ignore_acceptor_hostname = true\n[realms]\n " +
                                            realm + " = {\n  kdc = 127.0.0.1:" + port + "\n }\n");
        // The database depends on the realm and the folder, not on the port, and creating it again
        // over an existing one would fail. The -s option stashes the master key, so krb5kdc can
        // start without asking for it.
        if (tries == 0) {
            std::string out;
            if (RunProgram({"env", "KRB5_CONFIG=" + Krb5Config(), "KRB5_KDC_PROFILE=" + d + "/kdc.conf", kDbUtil,
                            "create", "-s", "-r", realm, "-P", "master-key-of-the-test-realm"},
                           &out) != 0) {
                *whyNot = "kdb5_util create failed: " + out;
                return false;
            }
        }
        // env replaces itself with krb5kdc, and -n keeps that in the foreground, so pid_ is the
        // KDC's own process.
        pid_ = Spawn({"env", "KRB5_CONFIG=" + Krb5Config(), "KRB5_KDC_PROFILE=" + d + "/kdc.conf", kKdc, "-n", "-r",
                      realm, "-P", d + "/kdc.pid"},
                     d + "/kdc.out");
        if (pid_ > 0 && WaitListening(port_, pid_)) return true;
        StopChild(&pid_);
    }
    *whyNot = "krb5kdc did not start: " + ReadHostFile(d + "/kdc.out") + ReadHostFile(d + "/kdc.log");
    return false;
}

void KdcPeer::Stop() { StopChild(&pid_); }

// The query is one argument and passes no shell, but kadmin.local splits it into words itself. It
// opens the database directly and so needs no ticket.
bool KdcPeer::Admin(const std::string& query, std::string* output) const {
    std::string out;
    const int rc = RunProgram({"env", "KRB5_CONFIG=" + Krb5Config(), "KRB5_KDC_PROFILE=" + folder_ + "/kdc.conf",
                               kAdmin, "-r", realm_, "-q", query},
                              &out);
    // Copied before the verdict, so the caller sees the text of a failure too. The search for
    // "rror" matches both "Error" and "error"; a principal whose name contains "rror" or "failed"
    // would count as a failure when echoed.
    if (output) *output = out;
    // kadmin.local ends 0 even when the query failed; its failures say so.
    return rc == 0 && out.find("rror") == std::string::npos && out.find("failed") == std::string::npos;
}

// Without -norandkey, ktadd would replace the key with a random one and the password would stop
// working. The second query runs only after the first succeeded, and its text then replaces the
// first's in output.
bool KdcPeer::AddUser(const std::string& name, const std::string& password, std::string* output) const {
    return Admin("addprinc -pw " + password + " " + name, output) &&
           Admin("ktadd -norandkey -k " + folder_ + "/" + name + ".keytab " + name, output);
}

// Here ktadd may make new random keys, since no password has to keep working. It adds to an
// existing keytab, so several services can share one.
bool KdcPeer::AddService(const std::string& principal, const std::string& keytab, std::string* output) const {
    return Admin("addprinc -randkey " + principal, output) && Admin("ktadd -k " + keytab + " " + principal, output);
}

// The key comes from the keytab that AddUser wrote, so kinit asks for no password.
bool KdcPeer::Kinit(const std::string& user, const std::string& ccache, std::string* output) const {
    return RunProgram({"env", "KRB5_CONFIG=" + Krb5Config(), "KRB5CCNAME=" + ccache, kKinit, "-k", "-t",
                       folder_ + "/" + user + ".keytab", user + "@" + realm_},
                      output) == 0;
}

std::string KdcPeer::Tickets(const std::string& ccache) const {
    std::string out;
    (void)RunProgram({"env", "KRB5_CONFIG=" + Krb5Config(), "KRB5CCNAME=" + ccache, kKlist}, &out);
    std::string principals;
    // klist's lines of tickets end with the service principal.
    size_t at = 0;
    while (at < out.size()) {
        // The last line counts even without a newline: end is then the size of the text, and at
        // moves past it, which ends the loop.
        const size_t end = out.find('\n', at) == std::string::npos ? out.size() : out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        const size_t space = line.rfind(' ');
        // Ticket lines begin with the digits of their start time, while klist's headings begin
        // with letters and its renewal lines are indented. A ticket line ending in " krbtgt/R@R"
        // yields "krbtgt/R@R".
        if (line.size() > 2 && line[0] >= '0' && line[0] <= '9' && space != std::string::npos)
            principals += line.substr(space + 1) + "\n";
        at = end + 1;
    }
    return principals;
}

}  // namespace nox_test
