#include "SlapdPeer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "HttpPeers.h"
#include "SignedImages.h"
#include "TestSupport.h"

namespace nox_test {

namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kRootPassword = "root-of-the-test-directory";

// The schema of the objects the directory queries ask for: computers with
// their DNS name, operating system and service principal names, and the
// root entry's default naming context. OIDs of the documentation arc.
constexpr const char* kSchema =
    "attributetype ( 1.3.6.1.4.1.32473.1.1.1 NAME 'dNSHostName' EQUALITY caseIgnoreMatch SUBSTR "
    "caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.32473.1.1.2 NAME 'operatingSystem' EQUALITY caseIgnoreMatch SUBSTR "
    "caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.32473.1.1.3 NAME 'operatingSystemServicePack' EQUALITY caseIgnoreMatch SUBSTR "
    "caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.32473.1.1.4 NAME 'operatingSystemVersion' EQUALITY caseIgnoreMatch SUBSTR "
    "caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.32473.1.1.5 NAME 'servicePrincipalName' EQUALITY caseIgnoreMatch SUBSTR "
    "caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
    "attributetype ( 1.3.6.1.4.1.32473.1.1.6 NAME 'defaultNamingContext' EQUALITY distinguishedNameMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )\n"
    "objectclass ( 1.3.6.1.4.1.32473.1.2.1 NAME 'computer' SUP top STRUCTURAL MUST cn MAY ( dNSHostName $ "
    "operatingSystem $ operatingSystemServicePack $ operatingSystemVersion $ servicePrincipalName ) )\n";

// The test CAs and their server certificates, made once per process.
struct Certificates {
    std::string folder;
    std::string whyNot;
};

int Openssl(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, output);
}

const Certificates& MadeCertificates() {
    static Certificates made;
    static std::once_flag once;
    std::call_once(once, [] {
        if (!ToolInstalled("openssl")) {
            made.whyNot = "openssl is not installed";
            return;
        }
        const std::string d = MakeTempFolder("directory-ca");
        WriteHostFile(d + "/server.ext",
                      "subjectAltName=DNS:dc1.corp.example,DNS:dc2.corp.example,DNS:dc3.corp.example,IP:127.0.0.1\n");
        std::string out;
        for (const std::string ca : {"ca", "other-ca"}) {
            if (Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/" + ca + ".key", "-out",
                         d + "/" + ca + ".pem", "-days", "2", "-subj", "/CN=Directory " + ca},
                        &out) != 0 ||
                Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/" + ca + "-server.key", "-out",
                         d + "/" + ca + "-server.csr", "-subj", "/CN=dc1.corp.example"},
                        &out) != 0 ||
                Openssl({"x509", "-req", "-in", d + "/" + ca + "-server.csr", "-CA", d + "/" + ca + ".pem", "-CAkey",
                         d + "/" + ca + ".key", "-CAcreateserial", "-out", d + "/" + ca + "-server.pem", "-days", "2",
                         "-extfile", d + "/server.ext"},
                        &out) != 0) {
                made.whyNot = "openssl failed: " + out;
                return;
            }
        }
        made.folder = d;
    });
    return made;
}

}  // namespace

std::string SlapdPeer::TestCaFile() { return MadeCertificates().folder + "/ca.pem"; }
std::string SlapdPeer::OtherCaFile() { return MadeCertificates().folder + "/other-ca.pem"; }

void SlapdPeer::UseKerberos(const std::string& keytab, const std::string& krb5Config, const std::string& realm) {
    keytab_ = keytab;
    krb5Config_ = krb5Config;
    realm_ = realm;
}

bool SlapdPeer::Start(Tls tls, int sizeLimit, std::string* whyNot, int pagedTotalLimit) {
    if (::access(kSlapd, X_OK) != 0 || !ToolInstalled("ldapadd")) {
        *whyNot = "slapd or ldapadd is not installed (packages slapd, ldap-utils)";
        return false;
    }
    const Certificates& certs = MadeCertificates();
    if (certs.folder.empty()) {
        *whyNot = certs.whyNot;
        return false;
    }
    tls_ = tls;
    folder_ = MakeTempFolder("slapd");
    const std::string d = folder_;
    WriteHostFile(d + "/computers.schema", kSchema);
    WriteHostFile(d + "/rootdse.ldif", std::string("dn:\ndefaultNamingContext: ") + kSuffix + "\n");
    if (::mkdir((d + "/db").c_str(), 0700) != 0) {
        *whyNot = "no database folder";
        return false;
    }
    std::string conf =
        "include /etc/ldap/schema/core.schema\ninclude /etc/ldap/schema/cosine.schema\n"
        "include /etc/ldap/schema/inetorgperson.schema\ninclude " +
        d + "/computers.schema\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\npidfile " + d + "/slapd.pid\nargsfile " +
        d + "/slapd.args\nrootDSE " + d + "/rootdse.ldif\n";
    if (tls != Tls::kNone) {
        const std::string ca = certs.folder + (tls == Tls::kTestCa ? "/ca" : "/other-ca");
        conf += "TLSCACertificateFile " + ca + ".pem\nTLSCertificateFile " + ca +
                "-server.pem\nTLSCertificateKeyFile " + ca + "-server.key\n";
    }
    if (!keytab_.empty())
        conf += "sasl-realm " + realm_ + "\nauthz-regexp \"^uid=([^,/]+),cn=" + realm_ +
                ",cn=gssapi,cn=auth$\" \"uid=$1,ou=people," + kSuffix + "\"\n";
    conf += "sizelimit size.soft=" + std::to_string(sizeLimit) + " size.hard=" + std::to_string(sizeLimit) +
            " size.pr=unlimited size.prtotal=" +
            (pagedTotalLimit < 0 ? std::string("unlimited") : std::to_string(pagedTotalLimit)) +
            "\n"
            "database mdb\nmaxsize 268435456\nsuffix \"" +
            std::string(kSuffix) + "\"\nrootdn \"" + kRootDn + "\"\nrootpw " + kRootPassword + "\ndirectory " + d +
            "/db\nindex objectClass eq\n"
            "access to attrs=userPassword by anonymous auth by * none\n"
            "access to * by users read by * none\n";
    WriteHostFile(d + "/slapd.conf", conf);
    for (int tries = 0; tries < 5; ++tries) {
        port_ = FreeLoopbackPort();
        std::string urls = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
        if (tls != Tls::kNone) {
            do {
                ldapsPort_ = FreeLoopbackPort();
            } while (ldapsPort_ == port_);
            urls += " ldaps://127.0.0.1:" + std::to_string(ldapsPort_) + "/";
        }
        std::vector<std::string> argv{"env"};
        if (!keytab_.empty()) {
            argv.push_back("KRB5_KTNAME=FILE:" + keytab_);
            argv.push_back("KRB5_CONFIG=" + krb5Config_);
        }
        // -d 256: in the foreground, logging connections and operations.
        for (const std::string& a : {std::string(kSlapd), std::string("-f"), d + "/slapd.conf", std::string("-h"), urls,
                                     std::string("-d"), std::string("256")})
            argv.push_back(a);
        pid_ = Spawn(argv, d + "/slapd.log");
        if (pid_ > 0 && WaitListening(port_, pid_)) return true;
        StopChild(&pid_);
    }
    *whyNot = "slapd did not start: " + ReadHostFile(d + "/slapd.log");
    return false;
}

void SlapdPeer::Stop() { StopChild(&pid_); }

bool SlapdPeer::Add(const std::string& ldif, std::string* output) const {
    const std::string file = MakeTempFolder("ldif") + "/add.ldif";
    WriteHostFile(file, ldif);
    std::vector<std::string> argv{"env", "LDAPTLS_CACERT=" + TestCaFile(), "ldapadd", "-x"};
    if (tls_ == Tls::kTestCa) argv.push_back("-ZZ");
    for (const std::string& a :
         {std::string("-H"), "ldap://127.0.0.1:" + std::to_string(port_), std::string("-D"), std::string(kRootDn),
          std::string("-w"), std::string(kRootPassword), std::string("-f"), file})
        argv.push_back(a);
    std::string out;
    const int rc = RunProgram(argv, &out);
    if (output) *output = out;
    ::unlink(file.c_str());
    return rc == 0;
}

std::string SlapdPeer::BaseLdif(const std::string& user, const std::string& password) {
    const std::string s = kSuffix;
    return "dn: " + s + "\nobjectClass: dcObject\nobjectClass: organization\no: corp\ndc: corp\n\n" + "dn: ou=people," +
           s + "\nobjectClass: organizationalUnit\nou: people\n\n" + "dn: uid=" + user + ",ou=people," + s +
           "\nobjectClass: inetOrgPerson\nuid: " + user + "\ncn: " + user + "\nsn: " + user +
           "\nuserPassword: " + password + "\n\n" + "dn: ou=computers," + s +
           "\nobjectClass: organizationalUnit\nou: computers\n\n";
}

std::string SlapdPeer::Log() const { return ReadHostFile(folder_ + "/slapd.log"); }

}  // namespace nox_test
