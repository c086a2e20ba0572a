// What the directory tests share: one slapd per test program (SlapdPeer:
// StartTLS with a test CA's certificate, a size limit of 100 entries without
// paging) holding 250 computers and a few odd ones, its controllers named by
// the data root's resolver tables, and the test CA as the trust anchor.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "DirectoryQueries.h"
#include "Registry.h"
#include "SignedImages.h"
#include "SlapdPeer.h"
#include "TestSupport.h"
#include "Text.h"

namespace directory_test {

using nox_test::SlapdPeer;
using webnative::NodeRecord;

constexpr int kComputers = 250;
constexpr wchar_t kUser[] = L"uid=alice,ou=people,dc=corp,dc=example";
constexpr wchar_t kPassword[] = L"Al1ce-secret";

inline std::string Computer(const std::string& cn, const std::string& dns, const std::string& os, const std::string& sp,
                            const std::vector<std::string>& spns) {
    std::string e = "dn: cn=" + cn + ",ou=computers,dc=corp,dc=example\nobjectClass: computer\ncn: " + cn + "\n";
    if (!dns.empty()) e += "dNSHostName: " + dns + "\n";
    if (!os.empty()) e += "operatingSystem: " + os + "\noperatingSystemVersion: 6.1 (7601)\n";
    if (!sp.empty()) e += "operatingSystemServicePack: " + sp + "\n";
    for (const std::string& s : spns) e += "servicePrincipalName: " + s + "\n";
    return e + "\n";
}

// pc000..pc249: even ones servers, odd ones desktops; every tenth has SQL
// Server, every fiftieth Exchange. Beside them a computer without a DNS name
// and two whose names differ by parentheses.
inline std::string Computers() {
    std::string ldif;
    char cn[16];
    for (int i = 0; i < kComputers; ++i) {
        (void)std::snprintf(cn, sizeof cn, "pc%03d", i);
        std::vector<std::string> spns{std::string("HOST/") + cn};
        if (i % 10 == 0) spns.push_back(std::string("MSSQLSvc/") + cn + ".corp.example:1433");
        if (i % 50 == 0) spns.push_back(std::string("exchangeMDB/") + cn + ".corp.example");
        ldif += Computer(cn, std::string(cn) + ".corp.example",
                         i % 2 ? "Windows 7 Professional" : "Windows Server 2008 R2 Enterprise",
                         i % 2 ? "" : "Service Pack 1 (build 7601)", spns);
    }
    ldif += Computer("nodns", "", "Windows Server 2003", "", {"HOST/nodns"});
    ldif += Computer("lab(1)", "lab-paren.corp.example", "", "", {});
    ldif += Computer("lab1", "lab-plain.corp.example", "", "", {});
    return ldif;
}

inline void SetTrustAnchors(const std::string& file) {
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\Platform"));
    ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(key.get(), L"DirectoryTrustAnchorsFile", plat::FromUtf8(file)));
}

// The data root's resolver: every controller name is 127.0.0.1; srv is the
// SRV table.
inline void WriteResolver(const std::string& srv) {
    const std::string folder = nox_test::TestDataRoot() + "/resolver";
    (void)::mkdir(folder.c_str(), 0700);
    nox_test::WriteHostFile(folder + "/hosts",
                            "127.0.0.1 dc1.corp.example dc2.corp.example dc3.corp.example dcx.corp.example\n");
    nox_test::WriteHostFile(folder + "/srv", srv);
}

class Directory : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // No realm has a KDC here, whatever the host's Kerberos configuration
        // says: accounts of the Kerberos name forms get the simple bind.
        const std::string kerberos = nox_test::MakeTempFolder("krb5");
        nox_test::WriteHostFile(kerberos + "/krb5.conf",
                                "[libdefaults]\n dns_lookup_kdc = false\n dns_lookup_realm = false\n");
        ::setenv("KRB5_CONFIG", (kerberos + "/krb5.conf").c_str(), 1);
        ::setenv("KRB5CCNAME", ("FILE:" + kerberos + "/cache").c_str(), 1);
        server_ = new SlapdPeer;
        if (!server_->Start(SlapdPeer::Tls::kTestCa, 100, &whyNot_)) return;
        std::string out;
        if (!server_->Add(SlapdPeer::BaseLdif("alice", plat::ToUtf8(kPassword)) + Computers(), &out))
            whyNot_ = "ldapadd failed: " + out;
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (::access("/usr/sbin/slapd", X_OK) != 0 || !nox_test::ToolInstalled("ldapadd") ||
            !nox_test::ToolInstalled("openssl"))
            GTEST_SKIP() << "slapd, ldapadd or openssl is not installed (packages slapd, ldap-utils, openssl)";
        ASSERT_TRUE(whyNot_.empty()) << whyNot_;
        SetTrustAnchors(SlapdPeer::TestCaFile());
        const std::string port = std::to_string(server_->Port());
        WriteResolver("_ldap._tcp.dc._msdcs.corp.example 0 100 " + port + " dc1.corp.example\n" +
                      "_ldap._tcp.dc._msdcs.corp 0 100 " + port + " dc1.corp.example\n" +
                      "_ldap._tcp.dc._msdcs.three.example 10 50 " + port + " dc3.corp.example\n" +
                      "_ldap._tcp.dc._msdcs.three.example 0 100 " + port + " dc1.corp.example.\n" +
                      "_ldap._tcp.dc._msdcs.three.example 10 60 " + port + " DC2.corp.example\n" +
                      "_ldap._tcp.dc._msdcs.three.example 20 0 " + port + " dc1.corp.example\n" +
                      // dcx's name is not in the certificate; its address is.
                      "_ldap._tcp.dc._msdcs.wrongname 0 100 " + port + " dcx.corp.example\n" +
                      "_ldap._tcp.dc._msdcs.noaddress 0 100 " + port + " nowhere.corp.example\n");
    }
    std::wstring Server() const { return L"127.0.0.1:" + std::to_wstring(server_->Port()); }
    std::vector<NodeRecord> Search(const std::wstring& pattern, const std::wstring& category, bool sql = false,
                                   bool exchange = false, DWORD expected = 0) {
        std::vector<NodeRecord> records;
        EXPECT_EQ(expected, webnative::BindComputerSearch(Server(), kUser, kPassword, pattern, category, sql, exchange,
                                                          &records));
        return records;
    }
    static inline SlapdPeer* server_ = nullptr;
    static inline std::string whyNot_;
};


// How often part occurs in the text.
inline size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

inline std::set<std::wstring> Hosts(const std::vector<NodeRecord>& records) {
    std::set<std::wstring> out;
    for (const NodeRecord& r : records) out.insert(r.hostName);
    return out;
}

}  // namespace directory_test
