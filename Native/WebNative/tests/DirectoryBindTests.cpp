// The ways the directory queries bind, against one slapd and one KDC started
// by this program on loopback ports of their own: Kerberos (SASL GSSAPI) for
// accounts in "DOMAIN\user" and "user@domain" form, and LDAPS on a port the
// LdapsPort setting names. No password goes to the server outside TLS, and
// the host's own tickets are neither used for nor changed by a bind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DebugLogOn.h"
#include "Directory.h"
#include "DirectoryFixture.h"
#include "KdcPeer.h"
#include "Registry.h"

using namespace webnative;
using namespace directory_test;
using nox_test::KdcPeer;

namespace {

constexpr char kRealm[] = "CORP";
constexpr char kStartTls[] = "EXT oid=1.3.6.1.4.1.1466.20037";

void SetLdapsPort(DWORD port) {
    plat::RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nox\\Platform"));
    if (port == 0)
        (void)RegDeleteValueW(key.get(), L"LdapsPort");
    else
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetDword(key.get(), L"LdapsPort", port));
}

class DirectoryBind : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::access("/usr/sbin/slapd", X_OK) != 0 || !nox_test::ToolInstalled("ldapadd") ||
            !nox_test::ToolInstalled("openssl")) {
            slapdWhyNot_ = "slapd, ldapadd or openssl is not installed (packages slapd, ldap-utils, openssl)";
            return;
        }
        server_ = new nox_test::SlapdPeer;
        if (KdcPeer::Installed(&kerberosWhyNot_)) {
            kdc_ = new KdcPeer;
            if (kdc_->Start(kRealm, &kerberosWhyNot_)) UseKerberos();
        }
        if (!server_->Start(nox_test::SlapdPeer::Tls::kTestCa, 100, &slapdWhyNot_)) return;
        std::string out;
        if (!server_->Add(nox_test::SlapdPeer::BaseLdif("alice", plat::ToUtf8(kPassword)) +
                              Computer("pc000", "pc000.corp.example", "Windows 7", "", {"HOST/pc000"}) +
                              Computer("pc001", "pc001.corp.example", "Windows 7", "", {"HOST/pc001"}) +
                              Computer("pc002", "pc002.corp.example", "Windows 7", "", {"HOST/pc002"}),
                          &out))
            slapdWhyNot_ = "ldapadd failed: " + out;
    }
    // The realm's users and the server's keys; this process's Kerberos
    // configuration and the host's ticket cache are the test's own.
    static void UseKerberos() {
        std::string out;
        const std::string keytab = nox_test::MakeTempFolder("keytab") + "/ldap.keytab";
        if (!kdc_->AddUser("alice", plat::ToUtf8(kPassword), &out) || !kdc_->AddUser("bob", "B0b-secret", &out) ||
            !kdc_->AddService("ldap/127.0.0.1", keytab, &out) ||
            !kdc_->AddService("ldap/dc1.corp.example", keytab, &out)) {
            kerberosWhyNot_ = "kadmin.local failed: " + out;
            return;
        }
        hostCache_ = "FILE:" + nox_test::MakeTempFolder("host-ccache") + "/cache";
        ::setenv("KRB5_CONFIG", kdc_->Krb5Config().c_str(), 1);
        ::setenv("KRB5CCNAME", hostCache_.c_str(), 1);
        server_->UseKerberos(keytab, kdc_->Krb5Config(), kRealm);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete kdc_;
        server_ = nullptr;
        kdc_ = nullptr;
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << slapdWhyNot_;
        ASSERT_TRUE(slapdWhyNot_.empty()) << slapdWhyNot_;
        SetTrustAnchors(nox_test::SlapdPeer::TestCaFile());
        SetLdapsPort(0);
        WriteResolver("_ldap._tcp.dc._msdcs.corp 0 100 " + std::to_string(server_->Port()) + " dc1.corp.example\n");
    }
    void TearDown() override { SetLdapsPort(0); }
    static std::wstring At(uint16_t port) { return L"127.0.0.1:" + std::to_wstring(port); }
    static inline nox_test::SlapdPeer* server_ = nullptr;
    static inline KdcPeer* kdc_ = nullptr;
    static inline std::string slapdWhyNot_;
    static inline std::string kerberosWhyNot_;
    static inline std::string hostCache_;
};

#define SKIP_WITHOUT_KERBEROS()                                                           \
    do {                                                                                  \
        if (!kerberosWhyNot_.empty()) GTEST_SKIP() << "no Kerberos: " << kerberosWhyNot_; \
    } while (0)

}  // namespace

// "DOMAIN\user" and "user@domain" bind by Kerberos as user@DOMAIN; the KDC
// refuses a wrong password or an unknown user, and the server never sees a
// simple bind of these names.
TEST_F(DirectoryBind, KerberosAccountForms) {
    SKIP_WITHOUT_KERBEROS();
    const webnative_test::DebugLogOn debugLog;
    const std::string before = server_->Log();
    struct Case {
        const wchar_t* account;
        const wchar_t* password;
        DWORD expected;
    } cases[] = {
        {L"CORP\\alice", kPassword, 0},
        {L"corp\\alice", kPassword, 0},
        {L"alice@corp", kPassword, 0},
        {L"CORP\\alice", L"Wr0ng-pass", 2},
        {L"alice@CORP", L"Wr0ng-pass", 2},
        {L"CORP\\nobody", kPassword, 2},
        // A DN is bound simply, inside TLS.
        {kUser, kPassword, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, VerifyDirectoryAccount(At(server_->Port()).c_str(), c.account, c.password))
            << plat::ToUtf8(c.account);
    const std::string log = server_->Log().substr(before.size());
    EXPECT_EQ(3u, Count(log, "BIND dn=\"uid=alice,ou=people,dc=corp,dc=example\" mech=GSSAPI")) << log;
    EXPECT_EQ(3u, Count(log, "BIND authcid=\"alice@CORP\"")) << log;
    // Refused by the KDC: nothing of them reached the server; the DN's is
    // the one simple bind.
    EXPECT_EQ(1u, Count(log, " method=128")) << log;
    EXPECT_EQ(1u, Count(log, "BIND dn=\"uid=alice,ou=people,dc=corp,dc=example\" method=128")) << log;
    EXPECT_EQ(0u, Count(log, "err=49")) << log;
    // Each was inside TLS all the same.
    EXPECT_EQ(7u, Count(log, kStartTls)) << log;
    const std::string text = debugLog.Text();
    EXPECT_EQ(std::string::npos, text.find("Wr0ng-pass")) << text;
    EXPECT_EQ(std::string::npos, text.find(plat::ToUtf8(kPassword))) << text;
}

// browseNodes without a server: the controller of the user's domain, by its
// name, and the server's principal is that name's.
TEST_F(DirectoryBind, BrowseThroughTheDomainsController) {
    SKIP_WITHOUT_KERBEROS();
    std::vector<NodeRecord> records;
    ASSERT_EQ(0u, BrowseComputers(nullptr, L"CORP\\alice", kPassword, L"pc*", L"", false, false, &records));
    EXPECT_EQ((std::set<std::wstring>{L"pc000.corp.example", L"pc001.corp.example", L"pc002.corp.example"}),
              Hosts(records));
    EXPECT_EQ(2u, BrowseComputers(nullptr, L"CORP\\alice", L"Wr0ng-pass", L"pc*", L"", false, false, &records));
    EXPECT_TRUE(records.empty());
    // Through an explicit server, the same.
    EXPECT_EQ(0u, BrowseComputers(At(server_->Port()).c_str(), L"alice@corp", kPassword, L"pc00*", L"Windows 7", false,
                                  false, &records));
    EXPECT_EQ(3u, records.size());
}

// The user's own ticket in the host's cache does not stand in for the
// password, and a bind adds nothing to that cache.
TEST_F(DirectoryBind, TheHostsTicketIsNeitherTakenNorChanged) {
    SKIP_WITHOUT_KERBEROS();
    std::string out;
    ASSERT_TRUE(kdc_->Kinit("alice", hostCache_, &out)) << out;
    ASSERT_EQ("krbtgt/CORP@CORP\n", kdc_->Tickets(hostCache_));
    EXPECT_EQ(2u, VerifyDirectoryAccount(At(server_->Port()).c_str(), L"CORP\\alice", L"Wr0ng-pass"));
    EXPECT_EQ(0u, VerifyDirectoryAccount(At(server_->Port()).c_str(), L"CORP\\alice", kPassword));
    // bob's ticket is the host's; alice binds as alice.
    ASSERT_TRUE(kdc_->Kinit("bob", hostCache_, &out)) << out;
    const std::string before = server_->Log();
    EXPECT_EQ(0u, VerifyDirectoryAccount(At(server_->Port()).c_str(), L"CORP\\alice", kPassword));
    const std::string log = server_->Log().substr(before.size());
    EXPECT_EQ(1u, Count(log, "BIND authcid=\"alice@CORP\"")) << log;
    EXPECT_EQ(0u, Count(log, "bob")) << log;
    EXPECT_EQ("krbtgt/CORP@CORP\n", kdc_->Tickets(hostCache_));
}

// Binds on several threads at once: each thread's credentials are its own.
TEST_F(DirectoryBind, KerberosBindsOnThreadsAtOnce) {
    SKIP_WITHOUT_KERBEROS();
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (size_t t = 0; t < wrong.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                const bool right = (round + t) % 2 == 0;
                const DWORD rc = VerifyDirectoryAccount(At(server_->Port()).c_str(), L"CORP\\alice",
                                                        right ? kPassword : L"Wr0ng-pass");
                if (rc != (right ? 0u : 2u)) ++wrong[t];
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), wrong);
}

// A realm without a KDC: the simple bind inside TLS, which this server
// refuses for the name form.
TEST_F(DirectoryBind, ARealmWithoutAKdc) {
    SKIP_WITHOUT_KERBEROS();
    const std::string before = server_->Log();
    EXPECT_EQ(2u, VerifyDirectoryAccount(At(server_->Port()).c_str(), L"OTHER\\alice", kPassword));
    const std::string log = server_->Log().substr(before.size());
    EXPECT_EQ(1u, Count(log, "do_bind: invalid dn (OTHER\\alice)")) << log;
    EXPECT_LT(log.find(kStartTls), log.find("do_bind")) << log;
}

// The LDAPS port is the setting's: spoken to with TLS from the first byte,
// no StartTLS; the same port without the setting is refused (StartTLS to a
// TLS port), and a certificate of another CA is refused before any bind.
TEST_F(DirectoryBind, LdapsOnTheSettingsPort) {
    const std::wstring ldaps = At(server_->LdapsPort());
    std::vector<std::wstring> accounts{kUser};
    if (kerberosWhyNot_.empty()) accounts.push_back(L"CORP\\alice");
    // Without the setting the port is taken for StartTLS, which fails there.
    std::string before = server_->Log();
    EXPECT_EQ(1u, VerifyDirectoryAccount(ldaps.c_str(), kUser, kPassword));
    EXPECT_EQ(0u, Count(server_->Log().substr(before.size()), "BIND "));

    SetLdapsPort(server_->LdapsPort());
    before = server_->Log();
    for (const std::wstring& account : accounts) {
        EXPECT_EQ(0u, VerifyDirectoryAccount(ldaps.c_str(), account.c_str(), kPassword)) << plat::ToUtf8(account);
        EXPECT_EQ(2u, VerifyDirectoryAccount(ldaps.c_str(), account.c_str(), L"Wr0ng-pass")) << plat::ToUtf8(account);
        std::vector<NodeRecord> records;
        EXPECT_EQ(0u, BindComputerSearch(ldaps, account.c_str(), kPassword, L"pc*", L"", false, false, &records));
        EXPECT_EQ(3u, records.size());
    }
    std::string log = server_->Log().substr(before.size());
    EXPECT_EQ(0u, Count(log, kStartTls)) << log;
    EXPECT_EQ(3u * accounts.size(), Count(log, "(IP=127.0.0.1:" + std::to_string(server_->LdapsPort()) + ")")) << log;
    // The StartTLS port still speaks StartTLS.
    EXPECT_EQ(0u, VerifyDirectoryAccount(At(server_->Port()).c_str(), kUser, kPassword));

    SetTrustAnchors(nox_test::SlapdPeer::OtherCaFile());
    before = server_->Log();
    for (const std::wstring& account : accounts) {
        EXPECT_EQ(1u, VerifyDirectoryAccount(ldaps.c_str(), account.c_str(), kPassword)) << plat::ToUtf8(account);
        plat::DirectoryConnection connection;
        EXPECT_EQ(ERROR_DS_STRONG_AUTH_REQUIRED, connection.Open(L"127.0.0.1", server_->LdapsPort()));
        EXPECT_EQ(ERROR_NOT_READY, connection.Bind(account, plat::SecretString(kPassword)));
    }
    log = server_->Log().substr(before.size());
    EXPECT_EQ(0u, Count(log, "BIND ")) << log;
}
