// The plug-in host's side of an account: every row of the plug-in code table
// reached through an export, the initialisation document with its proxy
// parts, proxy URLs, proxies found on the machine and the document settings
// of VTQConfig.ini.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "CloudGateApiTest.h"
#include "CloudObject/CloudObject.h"
#include "CloudObject/CloudProviderRecord.h"
#include "CloudTestHome.h"
#include "DataRoot.h"
#include "LoopbackHttp.h"
#include "Providers/ProxyConfig.h"
#include "Registry.h"

// Each row arms a fault for the next call of plug-in entry 32, runs one connectivity check and
// compares the code the caller gets with the expected one.
TEST_F(CloudGateApiTest, EveryPluginCodeReachesTheCallerAsItsLibraryCode) {
    Open();
    // The account is added before any fault is armed, so a refused check can't be mistaken for a
    // failed set-up.
    CloudProviderInfo info = TestAccount(L"user", L"pw");
    ASSERT_EQ(0, AddCloudProvider(0, nullptr, &info, 0, L"r", L"acc"));
    // The first number is what the plug-in answers, the second what the caller must see. Several
    // plug-in codes may share one answer (25, 28 and 30 all give 407), 601 to 606 pass through
    // unchanged, and codes such as -1, 2, 24 and 600 come back as 15. A changed mapping needs its
    // row changed here too.
    const std::pair<int, int> table[] = {
        {0, 0},     {3, 416},  {7, 416},  {15, 406}, {16, 409},  {18, 404},  {25, 407},  {28, 407},  {30, 407},
        {26, 405},  {27, 408}, {32, 426}, {34, 419}, {35, 26},   {37, 412},  {38, 415},  {39, 417},  {42, 420},
        {43, 421},  {44, 427}, {45, 428}, {46, 429}, {601, 601}, {602, 602}, {603, 603}, {604, 604}, {605, 605},
        {606, 606}, {600, 15}, {-1, 15},  {2, 15},   {24, 15},   {40, 15},   {1, 15},
    };
    for (const auto& [plugin, library] : table) {
        // The count so far plus one names the very next call. The count is read again for each
        // row, because the check of the row before has already moved it on.
        tc::AddFault({32, tc::CallCount(32) + 1, tc::FaultKind::FailWithCode, plugin});
        EXPECT_EQ(library, CloudCheckConnectivity(0, L"acc")) << plugin;
    }
    // Init's own code comes back the same way, and the plug-in is released.
    tc::AddFault({0, tc::CallCount(0) + 1, tc::FaultKind::FailWithCode, 3});
    EXPECT_EQ(416, CloudCheckConnectivity(0, L"acc"));
    // The comparison covers the whole run, including the checks whose entry 32 failed and the one
    // whose Init failed, so an early return that skips the release would show here.
    EXPECT_EQ(tc::CallCount(0), tc::CallCount(2));  // every Init has its DeInit
    // An account name that was never added answers 12, a code that no row of the table expects.
    EXPECT_EQ(12, CloudCheckConnectivity(0, L"nobody"));
}

class InitDocumentTest : public CloudHomeTest {};

// One record is changed step by step and the document rebuilt after each change, so a later
// expectation depends on the fields set earlier. Insert new steps with that in mind.
TEST_F(InitDocumentTest, TheDocumentFollowsTheRecordAndTheProxySettings) {
    CCloudObject object;
    CCloudProviderRecord record;
    record.VendorType = kVendorAmazonS3;
    record.ContainerName = L"bucket";
    record.Region = L"eu";
    // The value 1 gives RRS 1 in the document; further down the value 2 gives RRS 0.
    record.DestinationProperties = 1;
    record.ProviderFlags = 1;  // no proxy
    record.UserName = L"key";
    // The markup characters must come out escaped, or the password would break the document: the
    // expected text holds the entity forms of the two angle brackets and the ampersand.
    record.UserPassword = L"s<e>cret&";
    std::wstring doc;
    ASSERT_EQ(0, object.BuildCloudVendorInitXML(record, &doc));
    // The whole text is compared, which fixes the order of the elements and shows that unset
    // values such as the certificate path are written as empty elements instead of being left out.
    EXPECT_EQ(
        L"<CloudVendorInitialization><VendorName Name=\"AmazonS3\"><BucketName>bucket</BucketName>"
        L"<Region>eu</Region><RRS>1</RRS><Credentials><CertificatePath></CertificatePath>"
        L"<CertificatePwd></CertificatePwd></Credentials><VendorURL></VendorURL><Log><LogLevel>1</LogLevel>"
        L"</Log><UserName>key</UserName><UserPassword>s&lt;e&gt;cret&amp;</UserPassword></VendorName>"
        L"</CloudVendorInitialization>",
        doc);
    // The manual source is switched on here while the record's flag is still 1, to show that the
    // flag of the account wins over the settings.
    CloudProxySettings proxy;
    proxy.ManualProxy.Enabled = true;
    ASSERT_EQ(0, object.BuildCloudVendorInitXML(record, &proxy, &doc));
    EXPECT_EQ(std::wstring::npos, doc.find(L"Proxy"));  // the account uses no proxy

    // With the flag cleared, the record's own proxy and the proxy settings both enter the
    // document, as two separate parts.
    record.ProviderFlags = 0;
    record.DestinationProperties = 2;
    record.ProxyServerURL = L"proxy.local";
    record.ProxyServerPort = L"8080";
    record.ProxyPassword = L"pp";
    // No source is enabled in these settings, yet the details part is still written, with a count
    // of 0.
    CloudProxySettings none;
    ASSERT_EQ(0, object.BuildCloudVendorInitXML(record, &none, &doc));
    EXPECT_NE(std::wstring::npos, doc.find(L"<RRS>0</RRS>"));
    EXPECT_NE(std::wstring::npos,
              doc.find(L"<ProxyServer><ProxyServerURL>http://proxy.local:8080</ProxyServerURL><ProxyDomain>"
                       L"</ProxyDomain><ProxyPassword>pp</ProxyPassword><ProxyUserName></ProxyUserName>"
                       L"</ProxyServer><ProxyDetails><ProxyCount>0</ProxyCount></ProxyDetails></VendorName>"));
    // Automatic sources find nothing here; the manual one counts even without a server.
    proxy.AutoProxy.Enabled = true;
    // The preference order is copied into the entry as it stands: a single proxy with order 3 is
    // written with 3, not renumbered to 1.
    proxy.ManualProxy.PreferenceOrder = 3;
    proxy.ManualProxy.ProxyUserPassword = L"mp";
    ASSERT_EQ(0, object.BuildCloudVendorInitXML(record, &proxy, &doc));
    // The count is 1 although two sources are enabled, since a source that finds nothing adds no
    // entry.
    EXPECT_NE(std::wstring::npos,
              doc.find(L"<ProxyDetails><ProxyCount>1</ProxyCount><Proxy><PreferenceOrder>3</PreferenceOrder>"
                       L"<ProxyDomain></ProxyDomain><ProxyUserName></ProxyUserName><ProxyPassword>mp</ProxyPassword>"
                       L"<ProxyServerURL></ProxyServerURL></Proxy></ProxyDetails></VendorName>"));

    // Vendor type 3: no name, no vendor elements; a file-system account.
    record.VendorType = 3;
    ASSERT_EQ(0, object.BuildCloudVendorInitXML(record, &doc));
    // Position 0 means that the document starts with this text: the vendor element has no name
    // attribute and the credentials follow it directly, without bucket, region or RRS.
    EXPECT_EQ(0u, doc.find(L"<CloudVendorInitialization><VendorName><Credentials>"));
    record.VendorType = kVendorFileSystem;
    // For a file-system account the share path travels in the certificate path, and it appears in
    // the document under that element.
    record.CertificatePath = L"\\\\nas\\share";
    ASSERT_EQ(0, object.BuildCloudVendorInitXML(record, &doc));
    EXPECT_NE(std::wstring::npos, doc.find(L"<DestinationPath>C:\\Temp</DestinationPath>"
                                           L"<ApplyCreateFileFlags>1</ApplyCreateFileFlags><Credentials>"
                                           L"<CertificatePath>\\\\nas\\share</CertificatePath>"));
    // All three configured numbers lie outside what the getters return: -4 is read as 1, -3 as 0
    // and 7 as 1. The fourth setting is absent and reads as 0.
    SetConfig("[VTQ_CONFIG]\nNTFSCreationFlags=-4\n[Eucalyptus_Config]\nMaxPathForWalrus=-3\nUseOldDecode=7\n");
    EXPECT_EQ(1, GetNTFSCreationFlags());
    EXPECT_EQ(0, GetMaxPathForWalrus());
    EXPECT_EQ(1, GetUseOldDecode());
    EXPECT_EQ(0, GetDoNotverifyObjectForWalrus());
    record.VendorType = kVendorWalrusS3;
    ASSERT_EQ(0, object.BuildCloudVendorInitXML(record, &doc));
    // The Walrus elements carry the values the getters return, not the raw numbers of the file: 1
    // instead of 7 and 0 instead of -3.
    EXPECT_NE(std::wstring::npos, doc.find(L"<UseOldDecoding>1</UseOldDecoding><MaxPathForWalrus>0</MaxPathForWalrus>"
                                           L"<DoNotverifyObjectForWalrus>0</DoNotverifyObjectForWalrus>"));
}

// The rows fix four rules. A missing scheme becomes http, a port already in the server text wins
// over the separate one, the port goes between host and path, and an empty server gives an empty
// URL whatever the port is.
TEST(ProxyServerUrl, IsBuiltFromServerAndPort) {
    struct Case {
        const wchar_t* server;
        const wchar_t* port;
        const wchar_t* url;
    };
    const Case cases[] = {
        {L"proxy", L"8080", L"http://proxy:8080"},
        {L"https://proxy/path/x", L"3128", L"https://proxy:3128/path/x"},
        {L"proxy:9", L"8080", L"http://proxy:9"},
        {L"proxy", L"", L"http://proxy"},
        {L"", L"8080", L""},
        {L"proxy/p", L"1", L"http://proxy:1/p"},
    };
    // The server text is printed on a mismatch, since the loop alone wouldn't tell which row
    // failed.
    for (const Case& c : cases) EXPECT_EQ(c.url, BuildProxyServerURL(c.server, c.port)) << c.server;
}

TEST(WpadUrls, NeverLookUnderASingleLabelDomain) {
    using List = std::vector<std::wstring>;
    // The first label is the computer's own name and is dropped. That leaves a.b.c, then b.c, and
    // the walk stops before the single label c.
    EXPECT_EQ((List{L"http://wpad.a.b.c/wpad.dat", L"http://wpad.b.c/wpad.dat"}), WpadUrlsOfComputer(L"host.a.b.c"));
    // A name without a domain is asked for as plain wpad, which leaves the rest to the machine's
    // own name look-up.
    EXPECT_EQ((List{L"http://wpad/wpad.dat"}), WpadUrlsOfComputer(L"host"));
    EXPECT_EQ((List{}), WpadUrlsOfComputer(L"host.com"));  // never wpad.com
    // A suffix is already a domain, so no label is dropped before the first URL; the same text
    // given as a computer name would lose its first label.
    EXPECT_EQ((List{L"http://wpad.corp.example/wpad.dat"}), WpadUrlsOfSuffix(L"corp.example"));
    EXPECT_EQ((List{L"http://wpad.x.corp.example/wpad.dat", L"http://wpad.corp.example/wpad.dat"}),
              WpadUrlsOfSuffix(L"x.corp.example"));
    EXPECT_EQ((List{}), WpadUrlsOfSuffix(L"corp"));
    EXPECT_EQ((List{}), WpadUrlsOfSuffix(L""));
    // The dot at the end doesn't make a second label, so this counts as a single-label domain and
    // gives no URL.
    EXPECT_EQ((List{}), WpadUrlsOfSuffix(L"com."));
}

TEST(DhcpSuffixes, ComeFromTheNetworkCardsInterfaces) {
    // A failed assertion in here leaves just the lambda and the test runs on, so the final
    // comparison may fail as a consequence of an earlier error.
    auto set = [](const std::wstring& key, const wchar_t* name, const std::wstring& value) {
        plat::RegKey handle;
        ASSERT_EQ(ERROR_SUCCESS, handle.Create(HKEY_LOCAL_MACHINE, key));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(handle.get(), name, value));
    };
    // The look-up has two steps: a card's ServiceName names an interface, and the key of that
    // interface holds the DhcpDomain.
    const std::wstring cards = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\";
    const std::wstring interfaces = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
    set(cards + L"2", L"ServiceName", L"{AAA}");
    set(cards + L"7", L"ServiceName", L"{BBB}");
    set(cards + L"9", L"ServiceName", L"{CCC}");  // an interface without DhcpDomain
    set(interfaces + L"{AAA}", L"DhcpDomain", L"lan.example");
    set(interfaces + L"{BBB}", L"DhcpDomain", L"");
    // An interface without the value is skipped, but an empty value stays in the list. That is
    // harmless later, because an empty suffix gives no URL. The order is that of the cards, 2
    // before 7.
    EXPECT_EQ((std::vector<std::wstring>{L"lan.example", L""}), GetDhcpDomainSuffixes());
}

// Proxies found on the machine for the document: scripts on a loopback
// server under names of the data root's look-up table (never the network).
class ProxyDetectionTest : public CloudHomeTest {
protected:
    // The configuration has to be in place before the log is released, since the next opening of
    // the log reads the level from it. The expectations on log lines in these tests depend on
    // that.
    void SetUp() override {
        CloudHomeTest::SetUp();
        SetConfig("[DEBUG]\nValue=3\n");
        CGLLog::Release();  // the log takes its level when it is opened
        // Cards left by another test would add DHCP suffixes to the discovery, so each test starts
        // without any.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCards.c_str());
        SetTable("");
    }
    // Undoes what the tests change in the look-up table and the registry before the base class
    // takes its part down. The domain is set to an empty text, so the next test starts without a
    // computer domain.
    void TearDown() override {
        SetTable("");
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCards.c_str());
        SetValue(kTcpip, L"Domain", L"");
        CloudHomeTest::TearDown();
    }
    // The text replaces the whole table. A line is an address followed by one or more names; with
    // an empty text none of the test names resolves.
    static void SetTable(const std::string& lines) {
        nox_test::WriteHostFile(plat::DataRootFolder("resolver") + "/hosts", lines);
    }
    static void SetValue(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
        plat::RegKey handle;
        ASSERT_EQ(ERROR_SUCCESS, handle.Create(HKEY_LOCAL_MACHINE, key));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(handle.get(), name, value));
    }
    // The document's proxy part for an S3 account at s3.corp.test.
    std::wstring ProxyDetails(const CloudProxySettings& proxy) {
        // Builds a fresh record on each call, so what differs between two calls is the proxy
        // settings and the state of the machine.
        CCloudObject object;
        CCloudProviderRecord record;
        record.VendorType = kVendorAmazonS3;
        // This is the host that a proxy script gets to see; the script in the first test answers
        // with a proxy for this name alone.
        record.VendorURL = L"s3.corp.test";
        std::wstring doc;
        EXPECT_EQ(0, object.BuildCloudVendorInitXML(record, &proxy, &doc));
        // The result runs to the end of the document, so a comparison of the whole text must
        // include the closing tags of the vendor and the root element. A missing part gives an
        // empty text.
        const size_t at = doc.find(L"<ProxyDetails>");
        return at == std::wstring::npos ? std::wstring() : doc.substr(at);
    }
    // The expected entry for a detected proxy: detection yields a server but no credentials, so
    // domain, user and password stay empty.
    static std::wstring Element(int order, const std::wstring& url) {
        return L"<Proxy><PreferenceOrder>" + std::to_wstring(order) +
               L"</PreferenceOrder><ProxyDomain></ProxyDomain><ProxyUserName></ProxyUserName><ProxyPassword>"
               L"</ProxyPassword><ProxyServerURL>" +
               url + L"</ProxyServerURL></Proxy>";
    }

    // The path has no backslash at its end because it is also deleted as a whole tree; tests add
    // the card's subkey themselves.
    const std::wstring kCards = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
    const std::wstring kTcpip = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
};

TEST_F(ProxyDetectionTest, ScriptOfTheSettingsNamesTheProxy) {
    nox_test::LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    // The script names a proxy just when it is called with the account's host and an http URL, so
    // a wrong argument would end in DIRECT and a count of 0. Of the two proxies it returns, the
    // document is expected to hold the first.
    server.Serve("/proxy.pac", 200,
                 "function FindProxyForURL(url, host) {\n"
                 "  if (host == \"s3.corp.test\" && url.indexOf(\"http://\") == 0)\n"
                 "    return \"PROXY scripted.corp.test:3128; PROXY spare.corp.test:3128; DIRECT\";\n"
                 "  return \"DIRECT\";\n}\n");
    // The script's host name exists in this table alone and leads to the loopback server.
    SetTable("127.0.0.1 pac.corp.test\n");
    CloudProxySettings proxy;
    proxy.AutoProxyScript.Enabled = true;
    proxy.AutoProxyScript.PreferenceOrder = 1;
    proxy.AutoProxyScript.ProxyAutoConfigScriptURL =
        L"http://pac.corp.test:" + std::to_wstring(server.Port()) + L"/proxy.pac";
    EXPECT_EQ(L"<ProxyDetails><ProxyCount>1</ProxyCount>" + Element(1, L"http://scripted.corp.test:3128") +
                  L"</ProxyDetails></VendorName></CloudVendorInitialization>",
              ProxyDetails(proxy));
    EXPECT_TRUE(LogHas(L"Auto detected the proxy server using pac script. ProxyServerName: scripted.corp.test:3128"));
    // One document costs one fetch of the script.
    ASSERT_EQ(1u, server.Requests().size());
    EXPECT_EQ("ZQ Lumeno Test", server.Requests()[0].agent);

    // A script that cannot be fetched adds nothing and says why.
    proxy.AutoProxyScript.ProxyAutoConfigScriptURL = L"http://unknown.corp.test/proxy.pac";
    // The name isn't in the table, so the download fails. The document is still built with result
    // 0, which the helper checks, and has no entry.
    EXPECT_EQ(L"<ProxyDetails><ProxyCount>0</ProxyCount></ProxyDetails></VendorName></CloudVendorInitialization>",
              ProxyDetails(proxy));
    EXPECT_TRUE(LogHas(L"Failed to auto detect the proxy server using pac script. LastError: 12167"));
}

TEST_F(ProxyDetectionTest, DefaultConfigurationAnswersWhenDiscoveryFindsNothing) {
    std::string blob;
    // Appends a number with its lowest byte first, so 0x18 becomes the bytes 18 00 00 00.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) blob += char((v >> (8 * i)) & 0xFF);
    };
    const std::string list = "machine.corp.test:8080;other:80", bypass = "<local>";
    // The commas run from left to right, so the order written here is the order in the value:
    // three numbers, then each text after its own length. The list has 31 characters, the bypass
    // text 7.
    u32(0x18), u32(1), u32(3), u32(uint32_t(list.size())), blob += list, u32(uint32_t(bypass.size())), blob += bypass;
    const std::wstring connections = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    {
        plat::RegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, connections));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetBinary(key.get(), L"WinHttpSettings", blob.data(), blob.size()));
    }
    CloudProxySettings proxy;
    proxy.AutoProxy.Enabled = true;
    proxy.AutoProxy.PreferenceOrder = 2;
    // The configured list names two servers and the first one becomes the entry, with the order of
    // the automatic source.
    EXPECT_NE(std::wstring::npos, ProxyDetails(proxy).find(Element(2, L"http://machine.corp.test:8080")));
    ExpectLogged({L"Failed to auto detect the proxy server. LastError: 12180",
                  L"Trying to get Default proxy configuration......",
                  L"Auto detected the proxy server using WinHttpGetDefaultProxyConfiguration. ProxyServerName: "
                  L"machine.corp.test:8080"});
    // The default proxy must go again, or a later test that expects no proxy would find this one.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, connections.c_str());
}

// Discovery under the computer's domain and the DHCP suffixes needs the
// script on port 80.
TEST_F(ProxyDetectionTest, DiscoveryFindsWpadUnderTheDomainThenUnderTheDhcpSuffixes) {
    nox_test::LoopbackHttpServer server;
    // The discovery URLs carry no port, so the server can't use a free port as the other tests do.
    if (!server.Start("127.0.0.1", 80))
        GTEST_SKIP() << "port 80 of 127.0.0.1 cannot be bound here (not root, or taken)";
    server.Serve("/wpad.dat", 200, "function FindProxyForURL(url, host) { return \"PROXY found.corp.test:8080\"; }");
    CloudProxySettings proxy;
    proxy.AutoProxy.Enabled = true;
    proxy.AutoProxy.PreferenceOrder = 1;

    SetValue(kTcpip, L"Domain", L"branch.corp.test");
    // The parent domain alone has an address: wpad.branch.corp.test is tried first and fails to
    // resolve, then wpad.corp.test answers.
    SetTable("127.0.0.1 wpad.corp.test\n");
    EXPECT_NE(std::wstring::npos, ProxyDetails(proxy).find(Element(1, L"http://found.corp.test:8080")));
    EXPECT_TRUE(LogHas(L"Auto detected the proxy server. ProxyServerName: found.corp.test:8080"));
    ASSERT_EQ(1u, server.Requests().size());
    // The host of the request tells which candidate was used; the proxy name couldn't, because the
    // server gives the same script to all of them.
    EXPECT_EQ("wpad.corp.test", server.Requests()[0].host);

    // Nothing under the domain: the first DHCP suffix that has a script ends the search.
    SetValue(kTcpip, L"Domain", L"nowhere.test");
    SetValue(kCards + L"\\3", L"ServiceName", L"{ONE}");
    SetValue(kCards + L"\\4", L"ServiceName", L"{TWO}");
    SetValue(kTcpip + L"\\Interfaces\\{ONE}", L"DhcpDomain", L"lan.first.test");
    SetValue(kTcpip + L"\\Interfaces\\{TWO}", L"DhcpDomain", L"second.test");
    // Both suffixes lead to a server with a script, so it is the order of the search, not a failed
    // look-up, that keeps the second from being asked.
    SetTable("127.0.0.1 wpad.first.test wpad.second.test\n");
    EXPECT_NE(std::wstring::npos, ProxyDetails(proxy).find(Element(1, L"http://found.corp.test:8080")));
    ExpectLogged({L"Trying to get from computer primary domain......", L"Trying to get from DHCP Domain suffix....",
                  L"DHCP Domain suffix. Auto detected the proxy server using wpad. ProxyServerName: "
                  L"found.corp.test:8080"});
    // The server keeps the request of the first half, so 2 means one further fetch.
    ASSERT_EQ(2u, server.Requests().size());
    EXPECT_EQ("wpad.first.test",
              server.Requests()[1].host);  // wpad.lan.first.test has no address; second.test not asked
}

// A proxy script that never ends (one a wpad host of the network could serve)
// is ended at the time limit of VTQConfig.ini: the account check answers, and
// the library closes, instead of both waiting behind the script for ever.
TEST_F(CloudGateApiTest, AProxyScriptThatNeverEndsHoldsUpNoCallAndNoClose) {
    nox_test::LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Serve("/loop.pac", 200, "function FindProxyForURL(url, host) { for (;;) {} }");
    std::ofstream(plat::DataRootFolder("resolver") + "/hosts", std::ios::trunc) << "127.0.0.1 pac.corp.test\n";
    Open();
    // The limit has to be in the file before the check below runs the script.
    nox_test::WriteHostFile(m_home + "/VTQ/Config/VTQConfig.ini", "[VTQ_CONFIG]\nProxyScriptTimeLimit=1\n");
    CloudProxyInfo set;
    // Zeroing the structure leaves the other proxy sources off and the text fields empty, so the
    // script is the one source in play.
    std::memset(&set, 0, sizeof set);
    set.ScriptEnabled = 1;
    set.ScriptPreferenceOrder = 1;
    plat::ToU16Field(L"http://pac.corp.test:" + std::to_wstring(server.Port()) + L"/loop.pac",
                     set.ProxyAutoConfigScriptURL, 1024);
    ASSERT_EQ(0, VTQSetProxyDetails(0, nullptr, &set));
    CloudProviderInfo info = TestAccount(L"user", L"pw");
    plat::ToU16Field(L"s3.corp.test", info.VendorURL, 256);
    ASSERT_EQ(0, AddCloudProvider(0, nullptr, &info, 0, L"r", L"acc"));
    const auto started = std::chrono::steady_clock::now();
    // A script that was stopped counts as a source without a proxy, not as a failed check, hence
    // 0.
    EXPECT_EQ(0, CloudCheckConnectivity(0, L"acc"));
    // The bound is wide on purpose so that a slow machine doesn't fail the test. It tells a late
    // answer from a timely one; a call that never returned would hang the test here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // Without this the test could pass although the script was never fetched.
    EXPECT_FALSE(server.Requests().empty()) << "the script was fetched and run";
    // The log is UTF-16 on disk, so its bytes are converted before the search.
    const std::string log = nox_test::ReadHostFile(m_home + "/VTQ/Log/GLLog0.log");
    EXPECT_NE(std::string::npos, plat::FromUtf16LeBytes(log.data(), log.size())
                                     .find(L"The proxy auto-configuration script ran past its time limit"));
    // Closing is part of what is tested: it has to return although a script was cut off earlier.
    Close();
    std::ofstream(plat::DataRootFolder("resolver") + "/hosts", std::ios::trunc) << "";
}
