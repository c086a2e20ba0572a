// The directory queries against a real slapd started by this program on a
// loopback port of its own (DirectoryFixture.h): the filter, the service
// records, paged searches, account checks, controllers, and no password on
// a channel that is not protected.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CipherTools.h"
#include "DebugLogOn.h"
#include "Directory.h"
#include "DirectoryFixture.h"
#include "Dns.h"
#include "Frame.h"
#include "HttpPeers.h"

using namespace webnative;
using namespace directory_test;

TEST(DirectoryFilter, Table) {
    const std::wstring base = L"(&(objectClass=computer)(name=";
    struct Case {
        std::wstring pattern;
        std::wstring category;
        bool sql, exchange;
        std::wstring expected;  // after base
    } cases[] = {
        {L"pc*", L"", false, false, L"pc*))"},
        {L"", L"", false, false, L"*))"},
        {L"a**b***", L"", false, false, L"a*b*))"},
        {L"*", L"Windows Server 2008", false, false, L"*)(operatingSystem=*2008*))"},
        {L"*", L"Windows Server 2003", false, false, L"*)(operatingSystem=*2003*))"},
        {L"*", L"Windows 2000 Server", false, false, L"*)(operatingSystem=*2000 Server*))"},
        {L"*", L"Windows XP", false, false, L"*)(operatingSystem=*Windows XP*))"},
        {L"*", L"Windows Vista", false, false, L"*)(operatingSystem=*Windows Vista*))"},
        {L"*", L"Windows 7", false, false, L"*)(operatingSystem=*Windows 7*))"},
        {L"*", L"windows 7", false, false, L"*))"},
        {L"*", L"All Servers", false, false, L"*)(operatingSystem=*Server*))"},
        {L"*", L"All Desktops", false, false, L"*)(!(operatingSystem=*Server*)))"},
        {L"*", L"Linux", true, false, L"*)(servicePrincipalName=*MSSQLSvc*))"},
        {L"*", L"All Servers", true, true,
         L"*)(operatingSystem=*Server*)(servicePrincipalName=*MSSQLSvc*)(servicePrincipalName=*exchangeMDB*))"},
        // Reserved characters are escaped: no input adds a condition.
        {L"x)(objectClass=*", L"", false, false, L"x\\29\\28objectClass=*))"},
        {L"a\\2a(b)", L"", false, false, L"a\\5c2a\\28b\\29))"},
        {std::wstring(L"n\0m", 3), L"", false, false, L"n\\00m))"},
    };
    for (const Case& c : cases) {
        std::wstring filter;
        EXPECT_EQ(0u, BuildComputerFilter(c.pattern, c.category, c.sql, c.exchange, &filter)) << c.expected;
        EXPECT_EQ(base + c.expected, filter);
    }
    // 259 characters at most; one more is refused, never cut.
    const size_t room = kFilterChars - (base.size() + 2);
    std::wstring filter;
    EXPECT_EQ(0u, BuildComputerFilter(std::wstring(room, L'p'), L"", false, false, &filter));
    EXPECT_EQ(kFilterChars, filter.size());
    filter = L"unchanged";
    EXPECT_EQ(87u, BuildComputerFilter(std::wstring(room + 1, L'p'), L"", false, false, &filter));
    EXPECT_EQ(87u, BuildComputerFilter(std::wstring(room - 2, L'('), L"", false, false, &filter));
    EXPECT_EQ(L"unchanged", filter);
}

TEST(DirectoryRecords, ServiceRecordsOfOneAnswer) {
    // One answer of two SRV records for "_ldap._tcp.x", the second target
    // compressed against the first.
    const unsigned char m[] = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0,
                               // question: _ldap._tcp.x SRV IN
                               5, '_', 'l', 'd', 'a', 'p', 4, '_', 't', 'c', 'p', 1, 'x', 0, 0, 33, 0, 1,
                               // answer 1: name pointer to 12, SRV IN ttl 60, rdata 12: 0 5 389 "dc.x"
                               0xC0, 12, 0, 33, 0, 1, 0, 0, 0, 60, 0, 12, 0, 0, 0, 5, 0x01, 0x85, 2, 'd', 'c', 1, 'x',
                               0,
                               // answer 2: 1 0 636 "b" + pointer to "x" (offset 23)
                               0xC0, 12, 0, 33, 0, 1, 0, 0, 0, 60, 0, 10, 0, 1, 0, 0, 0x02, 0x7C, 1, 'b', 0xC0, 23};
    std::vector<plat::DnsSrvRecord> records;
    ASSERT_EQ(0u, plat::ParseDnsAnswerSrv(m, sizeof m, &records));
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(389, records[0].port);
    EXPECT_EQ(5, records[0].weight);
    EXPECT_EQ(L"dc.x", records[0].target);
    EXPECT_EQ(1, records[1].priority);
    EXPECT_EQ(636, records[1].port);
    EXPECT_EQ(L"b.x", records[1].target);
    records.clear();
    EXPECT_EQ(DNS_ERROR_BAD_PACKET, plat::ParseDnsAnswerSrv(m, sizeof m - 3, &records));
}

TEST_F(Directory, EveryComputerThroughPages) {
    // The server gives 100 entries to a search without pages.
    std::vector<NodeRecord> records = Search(L"*", L"");
    ASSERT_EQ(size_t(kComputers + 2), records.size());
    std::set<std::wstring> hosts = Hosts(records);
    EXPECT_EQ(records.size(), hosts.size());
    EXPECT_EQ(1u, hosts.count(L"pc249.corp.example"));
    EXPECT_EQ(0u, hosts.count(L"nodns"));  // no DNS name: not a node
    const auto pc0 = std::find_if(records.begin(), records.end(),
                                  [](const NodeRecord& r) { return r.hostName == L"pc000.corp.example"; });
    ASSERT_NE(records.end(), pc0);
    EXPECT_EQ(L"Windows Server 2008 R2 Enterprise", pc0->operatingSystem);
    EXPECT_EQ(L"Service Pack 1 ", pc0->servicePack);  // cut to 15 characters
    EXPECT_EQ(L"6.1 (7601)", pc0->osVersion);
    // Both values, joined by ";".
    std::set<std::wstring> spns;
    for (size_t at = 0; at <= pc0->principalNames.size();) {
        const size_t end = std::min(pc0->principalNames.find(L';', at), pc0->principalNames.size());
        spns.insert(pc0->principalNames.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_EQ(
        (std::set<std::wstring>{L"HOST/pc000", L"MSSQLSvc/pc000.corp.example:1433", L"exchangeMDB/pc000.corp.example"}),
        spns);
}

TEST_F(Directory, CategoriesServicesAndPatterns) {
    struct Case {
        std::wstring pattern, category;
        bool sql, exchange;
        size_t count;
    } cases[] = {
        {L"pc*", L"Windows 7", false, false, 125},
        {L"pc*", L"windows 7", false, false, 250},  // no condition
        {L"*", L"All Servers", false, false, 125},
        {L"*", L"All Desktops", false, false, 127},  // with the two without a system
        {L"*", L"Windows Server 2008", true, false, 25},
        {L"*", L"", false, true, 5},
        {L"*", L"", true, true, 5},
        {L"pc01*", L"", false, false, 10},
        {L"PC1*5", L"", false, false, 10},
        {L"lab(1)", L"", false, false, 1},
        {L"lab(1*", L"", false, false, 1},
        {L"*)(objectClass=*", L"", false, false, 0},
        {L"pc000)(|(name=*", L"", false, false, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.count, Search(c.pattern, c.category, c.sql, c.exchange).size()) << c.pattern;
    EXPECT_EQ((std::set<std::wstring>{L"lab-paren.corp.example"}), Hosts(Search(L"lab(1)", L"")));
    // A filter too long: 87 and nothing sent (no connection in the server's log).
    const size_t connections = Count(server_->Log(), " ACCEPT ");
    EXPECT_TRUE(Search(std::wstring(300, L'a'), L"", false, false, 87).empty());
    EXPECT_EQ(connections, Count(server_->Log(), " ACCEPT "));
}

TEST_F(Directory, AccountChecks) {
    // A domain named: its controller by its records.
    EXPECT_EQ(0u, VerifyDirectoryAccount(L"corp.example", kUser, kPassword));
    EXPECT_EQ(2u, VerifyDirectoryAccount(L"corp.example", kUser, L"wrong"));
    EXPECT_EQ(2u, VerifyDirectoryAccount(Server().c_str(), L"uid=nobody,ou=people,dc=corp,dc=example", kPassword));
    EXPECT_EQ(0u, VerifyDirectoryAccount(Server().c_str(), kUser, kPassword));
    // No domain: the account's; an account without one is refused.
    EXPECT_EQ(1355u, VerifyDirectoryAccount(nullptr, L"nodomain\\alice", kPassword));
    EXPECT_EQ(1355u, VerifyDirectoryAccount(L"", L"noaddress\\alice", kPassword));
    EXPECT_EQ(2u, VerifyDirectoryAccount(nullptr, L"alice", kPassword));
    // No KDC for the realm: the simple bind, and this directory takes only
    // DNs for names: the controller is reached and refuses.
    EXPECT_EQ(2u, VerifyDirectoryAccount(nullptr, L"CORP\\alice", kPassword));
    for (const wchar_t* missing : {static_cast<const wchar_t*>(nullptr), L""}) {
        EXPECT_EQ(87u, VerifyDirectoryAccount(L"corp.example", missing, kPassword));
        EXPECT_EQ(87u, VerifyDirectoryAccount(L"corp.example", kUser, missing));
    }
    // Nothing listens there, and the computer's own domain has no controller.
    const std::wstring nowhere = L"127.0.0.1:" + std::to_wstring(nox_test::FreeLoopbackPort());
    EXPECT_EQ(1u, VerifyDirectoryAccount(nowhere.c_str(), kUser, kPassword));
}

TEST_F(Directory, Controllers) {
    DomainController dc;
    ASSERT_EQ(0u, GetDomainControllerNames(L"three.example", &dc));
    EXPECT_EQ(L"dc1.corp.example", dc.name);
    EXPECT_EQ(L"127.0.0.1", dc.address);
    EXPECT_EQ(server_->Port(), dc.port);
    EXPECT_EQ(ERROR_NO_SUCH_DOMAIN, GetDomainControllerNames(L"unknown.example", &dc));
    EXPECT_EQ(ERROR_NO_SUCH_DOMAIN, GetDomainControllerNames(L"noaddress", &dc));
    // Priority, then weight; each controller once.
    std::vector<std::wstring> names;
    ASSERT_EQ(0u, ListDomainControllers(L"THREE.example", &names));
    EXPECT_EQ((std::vector<std::wstring>{L"dc1.corp.example", L"dc2.corp.example", L"dc3.corp.example"}), names);
    ASSERT_EQ(0u, ListDomainControllers(L"corp", &names));
    EXPECT_EQ((std::vector<std::wstring>{L"dc1.corp.example"}), names);
    EXPECT_EQ(ERROR_NO_SUCH_DOMAIN, ListDomainControllers(L"unknown.example", &names));
    EXPECT_TRUE(names.empty());
}

TEST_F(Directory, BrowseByTheUsersDomain) {
    std::vector<NodeRecord> records;
    EXPECT_EQ(87u, BrowseComputers(nullptr, nullptr, kPassword, L"*", L"", false, false, &records));
    EXPECT_EQ(87u, BrowseComputers(nullptr, kUser, nullptr, L"*", L"", false, false, &records));
    EXPECT_EQ(2u, BrowseComputers(nullptr, L"alice", kPassword, L"*", L"", false, false, &records));
    EXPECT_EQ(1355u, BrowseComputers(L"", L"nodomain\\alice", kPassword, L"*", L"", false, false, &records));
    EXPECT_EQ(0u, BrowseComputers(Server().c_str(), kUser, kPassword, L"pc1*", L"", false, false, &records));
    EXPECT_EQ(100u, records.size());
    // The controller of CORP is reached by its name and refuses the name form.
    const std::string before = server_->Log();
    EXPECT_EQ(2u, BrowseComputers(nullptr, L"CORP\\alice", kPassword, L"*", L"", false, false, &records));
    EXPECT_TRUE(records.empty());
    // dcx's certificate does not name it (1): its address is tried, and
    // reached (the bind is refused: 2, not 1).
    EXPECT_EQ(2u, BrowseComputers(nullptr, L"wrongname\\alice", kPassword, L"*", L"", false, false, &records));
    // Two binds, each refused for its name form (dcx's by its address).
    const std::string log = server_->Log().substr(before.size());
    EXPECT_EQ(1u, Count(log, "do_bind: invalid dn (CORP\\alice)")) << log;
    EXPECT_EQ(1u, Count(log, "do_bind: invalid dn (wrongname\\alice)")) << log;
}

// The channel is protected before the account goes out: a server without
// TLS, one whose certificate comes from another CA, and one reached by a
// name its certificate does not hold are refused with no bind sent.
TEST_F(Directory, NoPasswordOnAnUnprotectedChannel) {
    struct Case {
        SlapdPeer::Tls tls;
        const char* host;
    } cases[] = {{SlapdPeer::Tls::kNone, "127.0.0.1"},
                 {SlapdPeer::Tls::kOtherCa, "127.0.0.1"},
                 {SlapdPeer::Tls::kTestCa, "dcx.corp.example"}};
    for (const Case& c : cases) {
        SlapdPeer other;
        std::string why;
        ASSERT_TRUE(other.Start(c.tls, 100, &why)) << why;
        std::string out;
        ASSERT_TRUE(other.Add(SlapdPeer::BaseLdif("alice", plat::ToUtf8(kPassword)), &out)) << out;
        const std::wstring server = plat::FromUtf8(c.host) + L":" + std::to_wstring(other.Port());
        EXPECT_EQ(1u, VerifyDirectoryAccount(server.c_str(), kUser, kPassword)) << c.host;
        std::vector<NodeRecord> records;
        EXPECT_EQ(1u, BindComputerSearch(server, kUser, kPassword, L"*", L"", false, false, &records));
        plat::DirectoryConnection connection;
        EXPECT_EQ(ERROR_DS_STRONG_AUTH_REQUIRED, connection.Open(plat::FromUtf8(c.host), other.Port()));
        EXPECT_EQ(ERROR_NOT_READY, connection.Bind(kUser, plat::SecretString(kPassword)));
        // ldapadd's own bind as the root is the only one.
        EXPECT_EQ(1u, Count(other.Log(), " method=128")) << other.Log();
        EXPECT_EQ(0u, Count(other.Log(), "BIND dn=\"uid=alice")) << other.Log();
    }
}


// A search the server stops at a limit gives 1 and no computers, never the
// part that came before.
TEST_F(Directory, ASearchCutShortGivesNothing) {
    SlapdPeer limited;
    std::string why;
    ASSERT_TRUE(limited.Start(SlapdPeer::Tls::kTestCa, 100, &why, 150)) << why;
    ASSERT_TRUE(limited.Add(SlapdPeer::BaseLdif("alice", plat::ToUtf8(kPassword)) + Computers(), &why)) << why;
    const std::wstring server = L"127.0.0.1:" + std::to_wstring(limited.Port());
    std::vector<NodeRecord> records;
    EXPECT_EQ(1u, BindComputerSearch(server, kUser, kPassword, L"*", L"", false, false, &records));
    EXPECT_TRUE(records.empty());
    plat::DirectoryConnection connection;
    ASSERT_EQ(0u, connection.Open(L"127.0.0.1", limited.Port()));
    ASSERT_EQ(0u, connection.Bind(kUser, plat::SecretString(kPassword)));
    size_t given = 0;
    EXPECT_EQ(ERROR_DS_SIZELIMIT_EXCEEDED, connection.Search(L"dc=corp,dc=example", L"(objectClass=computer)", {L"cn"},
                                                             1000, [&](const plat::DirectoryEntry&) { ++given; }));
    EXPECT_EQ(4, connection.LastResult());
}

TEST_F(Directory, ThreadsSearchAtOnce) {
    std::vector<std::thread> threads;
    std::vector<size_t> found(6, 0);
    for (size_t t = 0; t < found.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                std::vector<NodeRecord> records;
                if (BindComputerSearch(Server(), kUser, kPassword, L"*", L"", false, false, &records) == 0)
                    found[t] += records.size();
            }
        });
    for (std::thread& t : threads) t.join();
    for (size_t n : found) EXPECT_EQ(3u * (kComputers + 2), n);
}

// With the debug log on, failures are logged with the server and codes, and
// no password, right or wrong, ever reaches the log.
TEST_F(Directory, TheDebugLogHoldsNoPassword) {
    const webnative_test::DebugLogOn debugLog;
    std::vector<NodeRecord> records;
    EXPECT_EQ(2u, VerifyDirectoryAccount(Server().c_str(), kUser, L"Wr0ng-pass"));
    EXPECT_EQ(0u, BindComputerSearch(Server(), kUser, kPassword, L"pc00*", L"", false, false, &records));
    const std::wstring nowhere = L"127.0.0.1:" + std::to_wstring(nox_test::FreeLoopbackPort());
    EXPECT_EQ(1u, VerifyDirectoryAccount(nowhere.c_str(), kUser, kPassword));
    const std::string log = debugLog.Text();
    EXPECT_NE(std::string::npos, log.find("Directory bind on")) << log;
    EXPECT_NE(std::string::npos, log.find("not reached")) << log;
    EXPECT_EQ(std::string::npos, log.find("Wr0ng-pass")) << log;
    EXPECT_EQ(std::string::npos, log.find(plat::ToUtf8(kPassword))) << log;
}
