// The plug-in host's side of an account: every row of the plug-in code table
// reached through an export, the initialisation document with its proxy
// parts, proxy URLs and the document settings of VTQConfig.ini.
#include <gtest/gtest.h>

#include "CloudGateApiTest.h"
#include "CloudObject/CloudObject.h"
#include "CloudTestHome.h"
#include "Providers/CloudProviderRecord.h"
#include "Providers/ProxyConfig.h"
#include "Registry.h"

TEST_F(CloudGateApiTest, EveryPluginCodeReachesTheCallerAsItsLibraryCode) {
    Open();
    CloudProviderInfo info = TestAccount(L"user", L"pw");
    ASSERT_EQ(0, AddCloudProvider(0, nullptr, &info, 0, L"r", L"acc"));
    const std::pair<int, int> table[] = {
        {0, 0},     {3, 416},  {7, 416},  {15, 406}, {16, 409},  {18, 404},  {25, 407},  {28, 407},  {30, 407},
        {26, 405},  {27, 408}, {32, 426}, {34, 419}, {35, 26},   {37, 412},  {38, 415},  {39, 417},  {42, 420},
        {43, 421},  {44, 427}, {45, 428}, {46, 429}, {601, 601}, {602, 602}, {603, 603}, {604, 604}, {605, 605},
        {606, 606}, {600, 15}, {-1, 15},  {2, 15},   {24, 15},   {40, 15},   {1, 15},
    };
    for (const auto& [plugin, library] : table) {
        tc::AddFault({32, tc::CallCount(32) + 1, tc::FaultKind::FailWithCode, plugin});
        EXPECT_EQ(library, CloudCheckConnectivity(0, L"acc")) << plugin;
    }
    // Init's own code comes back the same way, and the plug-in is released.
    tc::AddFault({0, tc::CallCount(0) + 1, tc::FaultKind::FailWithCode, 3});
    EXPECT_EQ(416, CloudCheckConnectivity(0, L"acc"));
    EXPECT_EQ(tc::CallCount(0), tc::CallCount(2));  // every Init has its DeInit
    EXPECT_EQ(12, CloudCheckConnectivity(0, L"nobody"));
}

class InitDocumentTest : public CloudHomeTest {};

TEST_F(InitDocumentTest, TheDocumentFollowsTheRecordAndTheProxySettings) {
    CCloudObject object;
    CCloudProviderRecord record;
    record.VendorType = kVendorAmazonS3;
    record.ContainerName = L"bucket";
    record.Region = L"eu";
    record.DestinationProperties = 1;
    record.ProviderFlags = 1;  // no proxy
    record.UserName = L"key";
    record.UserPassword = L"s<e>cret&";
    std::wstring doc;
    ASSERT_EQ(0, object.BuildCloudVendorInitXML(record, &doc));
    EXPECT_EQ(
        L"<CloudVendorInitialization><VendorName Name=\"AmazonS3\"><BucketName>bucket</BucketName>"
        L"<Region>eu</Region><RRS>1</RRS><Credentials><CertificatePath></CertificatePath>"
        L"<CertificatePwd></CertificatePwd></Credentials><VendorURL></VendorURL><Log><LogLevel>1</LogLevel>"
        L"</Log><UserName>key</UserName><UserPassword>s&lt;e&gt;cret&amp;</UserPassword></VendorName>"
        L"</CloudVendorInitialization>",
        doc);
    CloudProxySettings proxy;
    proxy.ManualProxy.Enabled = true;
    ASSERT_EQ(0, object.BuildCloudVendorInitXML(record, &proxy, &doc));
    EXPECT_EQ(std::wstring::npos, doc.find(L"Proxy"));  // the account uses no proxy

    record.ProviderFlags = 0;
    record.DestinationProperties = 2;
    record.ProxyServerURL = L"proxy.local";
    record.ProxyServerPort = L"8080";
    record.ProxyPassword = L"pp";
    CloudProxySettings none;
    ASSERT_EQ(0, object.BuildCloudVendorInitXML(record, &none, &doc));
    EXPECT_NE(std::wstring::npos, doc.find(L"<RRS>0</RRS>"));
    EXPECT_NE(std::wstring::npos,
              doc.find(L"<ProxyServer><ProxyServerURL>http://proxy.local:8080</ProxyServerURL><ProxyDomain>"
                       L"</ProxyDomain><ProxyPassword>pp</ProxyPassword><ProxyUserName></ProxyUserName>"
                       L"</ProxyServer><ProxyDetails><ProxyCount>0</ProxyCount></ProxyDetails></VendorName>"));
    // Automatic sources find nothing here; the manual one counts even without a server.
    proxy.AutoProxy.Enabled = true;
    proxy.ManualProxy.PreferenceOrder = 3;
    proxy.ManualProxy.ProxyUserPassword = L"mp";
    ASSERT_EQ(0, object.BuildCloudVendorInitXML(record, &proxy, &doc));
    EXPECT_NE(std::wstring::npos,
              doc.find(L"<ProxyDetails><ProxyCount>1</ProxyCount><Proxy><PreferenceOrder>3</PreferenceOrder>"
                       L"<ProxyDomain></ProxyDomain><ProxyUserName></ProxyUserName><ProxyPassword>mp</ProxyPassword>"
                       L"<ProxyServerURL></ProxyServerURL></Proxy></ProxyDetails></VendorName>"));

    // Vendor type 3: no name, no vendor elements; a file-system account.
    record.VendorType = 3;
    ASSERT_EQ(0, object.BuildCloudVendorInitXML(record, &doc));
    EXPECT_EQ(0u, doc.find(L"<CloudVendorInitialization><VendorName><Credentials>"));
    record.VendorType = kVendorFileSystem;
    record.CertificatePath = L"\\\\nas\\share";
    ASSERT_EQ(0, object.BuildCloudVendorInitXML(record, &doc));
    EXPECT_NE(std::wstring::npos, doc.find(L"<DestinationPath>C:\\Temp</DestinationPath>"
                                           L"<ApplyCreateFileFlags>1</ApplyCreateFileFlags><Credentials>"
                                           L"<CertificatePath>\\\\nas\\share</CertificatePath>"));
    SetConfig("[VTQ_CONFIG]\nNTFSCreationFlags=-4\n[Eucalyptus_Config]\nMaxPathForWalrus=-3\nUseOldDecode=7\n");
    EXPECT_EQ(1, GetNTFSCreationFlags());
    EXPECT_EQ(0, GetMaxPathForWalrus());
    EXPECT_EQ(1, GetUseOldDecode());
    EXPECT_EQ(0, GetDoNotverifyObjectForWalrus());
    record.VendorType = kVendorWalrusS3;
    ASSERT_EQ(0, object.BuildCloudVendorInitXML(record, &doc));
    EXPECT_NE(std::wstring::npos, doc.find(L"<UseOldDecoding>1</UseOldDecoding><MaxPathForWalrus>0</MaxPathForWalrus>"
                                           L"<DoNotverifyObjectForWalrus>0</DoNotverifyObjectForWalrus>"));
}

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
    for (const Case& c : cases) EXPECT_EQ(c.url, BuildProxyServerURL(c.server, c.port)) << c.server;
}

TEST(WpadUrls, NeverLookUnderASingleLabelDomain) {
    using List = std::vector<std::wstring>;
    EXPECT_EQ((List{L"http://wpad.a.b.c/wpad.dat", L"http://wpad.b.c/wpad.dat"}), WpadUrlsOfComputer(L"host.a.b.c"));
    EXPECT_EQ((List{L"http://wpad/wpad.dat"}), WpadUrlsOfComputer(L"host"));
    EXPECT_EQ((List{}), WpadUrlsOfComputer(L"host.com"));  // never wpad.com
    EXPECT_EQ((List{L"http://wpad.corp.example/wpad.dat"}), WpadUrlsOfSuffix(L"corp.example"));
    EXPECT_EQ((List{L"http://wpad.x.corp.example/wpad.dat", L"http://wpad.corp.example/wpad.dat"}),
              WpadUrlsOfSuffix(L"x.corp.example"));
    EXPECT_EQ((List{}), WpadUrlsOfSuffix(L"corp"));
    EXPECT_EQ((List{}), WpadUrlsOfSuffix(L""));
    EXPECT_EQ((List{}), WpadUrlsOfSuffix(L"com."));
}

TEST(DhcpSuffixes, ComeFromTheNetworkCardsInterfaces) {
    auto set = [](const std::wstring& key, const wchar_t* name, const std::wstring& value) {
        plat::RegKey handle;
        ASSERT_EQ(ERROR_SUCCESS, handle.Create(HKEY_LOCAL_MACHINE, key));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(handle.get(), name, value));
    };
    const std::wstring cards = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\";
    const std::wstring interfaces = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
    set(cards + L"2", L"ServiceName", L"{AAA}");
    set(cards + L"7", L"ServiceName", L"{BBB}");
    set(cards + L"9", L"ServiceName", L"{CCC}");  // an interface without DhcpDomain
    set(interfaces + L"{AAA}", L"DhcpDomain", L"lan.example");
    set(interfaces + L"{BBB}", L"DhcpDomain", L"");
    EXPECT_EQ((std::vector<std::wstring>{L"lan.example", L""}), GetDhcpDomainSuffixes());
}
