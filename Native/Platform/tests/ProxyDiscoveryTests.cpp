// Proxy answers of the HTTP client layer: scripts fetched from a loopback
// server under names of the data root's look-up table, run by the script
// engine, discovery under the computer's domain, the default configuration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "DataRoot.h"
#include "Errors.h"
#include "LoopbackHttp.h"
#include "NameResolver.h"
#include "Registry.h"
#include "SystemInfo.h"
#include "Text.h"
#include "WinHttpProxy.h"

namespace {

const std::wstring kTcpip = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const std::wstring kConnections = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

class ProxyDiscovery : public ::testing::Test {
protected:
    void SetUp() override { SetTable(""); }
    void TearDown() override {
        SetTable("");
        DeleteValue(kTcpip, L"Domain");
        DeleteValue(kConnections, L"WinHttpSettings");
    }
    static void DeleteValue(const std::wstring& key, const wchar_t* name) {
        plat::RegKey handle;
        if (handle.Open(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS) == ERROR_SUCCESS) RegDeleteValueW(handle.get(), name);
    }
    static void SetTable(const std::string& lines) {
        std::ofstream(plat::DataRootFolder("resolver") + "/hosts", std::ios::trunc) << lines;
    }
    static void SetDomain(const std::wstring& domain) {
        plat::RegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, kTcpip));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetString(key.get(), L"Domain", domain));
    }
    static plat::WinHttpAutoProxyOptions ScriptAt(const std::string& url) {
        plat::WinHttpAutoProxyOptions options;
        options.flags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.autoConfigUrl = plat::FromUtf8(url);
        return options;
    }
    // TRUE/FALSE, the proxy list and the last error of one question.
    static std::tuple<BOOL, std::wstring, DWORD> Ask(const std::wstring& target,
                                                     const plat::WinHttpAutoProxyOptions& options) {
        plat::WinHttpSession session(L"Proxy Test Agent");
        plat::WinHttpProxyInfo info;
        ::SetLastError(0);
        const BOOL ok = session.GetProxyForUrl(target, options, &info);
        return {ok, info.proxy, ::GetLastError()};
    }
};

// Looks names up only through the table and picks the proxy by what the
// script itself resolves.
const char* const kScript = R"(
function FindProxyForURL(url, host) {
  if (dnsDomainIs(host, ".direct.test")) return "DIRECT";
  if (isResolvable("intranet.corp.test") && isInNet(dnsResolve(host), "10.0.0.0", "255.0.0.0"))
    return "PROXY inside.corp.test:8080; PROXY second.corp.test:3128; DIRECT";
  return "PROXY outside.corp.test:80";
}
)";

TEST(ScriptAnswer, BecomesTheProxyList) {
    const struct {
        const char* answer;
        const wchar_t* list;
    } cases[] = {
        {"PROXY a:1", L"a:1"},
        {"PROXY a:1; PROXY b:2; DIRECT", L"a:1;b:2"},
        {"  proxy a:1 ;HTTPS b:443;;HTTP c:80", L"a:1;b:443;c:80"},
        {"DIRECT", L""},
        {"DIRECT; PROXY a:1", L""},
        {"SOCKS s:1080; PROXY a:1", L"a:1"},
        {"PROXY", L""},
        {"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.list, plat::ProxyListOfScriptAnswer(c.answer)) << c.answer;
}

TEST_F(ProxyDiscovery, ResolverAnswersOnlyFromTheTable) {
    SetTable("# test names\n127.0.0.1 wpad.corp.test Pac.Corp.Test\n10.1.2.3 intranet.corp.test\nnot-an-address x\n");
    std::vector<std::string> found;
    EXPECT_EQ(ERROR_SUCCESS, plat::ResolveDiscoveryName(L"PAC.corp.test", &found));
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1"}), found);
    EXPECT_EQ(ERROR_BAD_NETPATH, plat::ResolveDiscoveryName(L"localhost", &found));  // not even the hosts file
    EXPECT_EQ(ERROR_BAD_NETPATH, plat::ResolveDiscoveryName(L"x", &found));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, plat::ResolveDiscoveryName(L"", &found));
}

TEST_F(ProxyDiscovery, ScriptUrlIsFetchedUnderItsTableNameAndRun) {
    nox_test::LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Serve("/proxy.pac", 200, kScript);
    SetTable("127.0.0.1 pac.corp.test\n10.1.2.3 intranet.corp.test app.corp.test\n");
    const std::string url = "http://pac.corp.test:" + std::to_string(server.Port()) + "/proxy.pac";

    auto [ok, list, error] = Ask(L"http://app.corp.test/x", ScriptAt(url));
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(L"inside.corp.test:8080;second.corp.test:3128", list);
    std::tie(ok, list, error) = Ask(L"https://www.example.org/", ScriptAt(url));  // not in the table
    EXPECT_TRUE(ok);
    EXPECT_EQ(L"outside.corp.test:80", list);
    std::tie(ok, list, error) = Ask(L"http://host.direct.test/", ScriptAt(url));
    EXPECT_TRUE(ok);
    EXPECT_EQ(L"", list);

    const auto requests = server.Requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ("/proxy.pac", requests[0].path);
    EXPECT_EQ("pac.corp.test:" + std::to_string(server.Port()), requests[0].host);
    EXPECT_EQ("Proxy Test Agent", requests[0].agent);

    // Without intranet.corp.test in the table the script's own look-up fails too.
    SetTable("127.0.0.1 pac.corp.test\n10.1.2.3 app.corp.test\n");
    std::tie(ok, list, error) = Ask(L"http://app.corp.test/x", ScriptAt(url));
    EXPECT_EQ(L"outside.corp.test:80", list);
}

TEST_F(ProxyDiscovery, FailuresGiveTheirCodes) {
    nox_test::LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Serve("/broken.pac", 200, "function FindProxyForURL(url, host) { return \"PROXY a:1\"");
    server.Serve("/nofunction.pac", 200, "var x = 1;");
    server.Serve("/empty.pac", 200, "");
    server.Serve("/gone.pac", 500, kScript);
    server.Serve("/huge.pac", 200, std::string(size_t(1) << 21, ' ') + kScript);
    SetTable("127.0.0.1 pac.corp.test\n");
    const std::string base = "http://pac.corp.test:" + std::to_string(server.Port());
    const struct {
        std::string url;
        const wchar_t* target;
        DWORD error;
    } cases[] = {
        {base + "/broken.pac", L"http://a.test/", ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT},
        {base + "/nofunction.pac", L"http://a.test/", ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT},
        {base + "/empty.pac", L"http://a.test/", ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
        {base + "/gone.pac", L"http://a.test/", ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
        {base + "/missing.pac", L"http://a.test/", ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
        {base + "/huge.pac", L"http://a.test/", ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
        {"http://unknown.corp.test:" + std::to_string(server.Port()) + "/proxy.pac", L"http://a.test/",
         ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
        {"file:///etc/passwd", L"http://a.test/", ERROR_WINHTTP_INVALID_URL},
        {"not a url", L"http://a.test/", ERROR_WINHTTP_INVALID_URL},
        {base + "/proxy.pac", L"::", ERROR_WINHTTP_INVALID_URL},
    };
    for (const auto& c : cases) {
        auto [ok, list, error] = Ask(c.target, ScriptAt(c.url));
        EXPECT_FALSE(ok) << c.url;
        EXPECT_EQ(c.error, error) << c.url;
    }
    plat::WinHttpAutoProxyOptions none;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, std::get<2>(Ask(L"http://a.test/", none)));
}

// A script from the network runs in a process of its own: one that loops or
// allocates without end is ended at its limit and gives no proxy, while
// questions with a good script, asked meanwhile and afterwards, answer at once.
TEST_F(ProxyDiscovery, ScriptsPastTheirTimeOrMemoryLimitGiveNoProxy) {
    nox_test::LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.Serve("/loop.pac", 200, "function FindProxyForURL(url, host) { for (;;) {} }");
    server.Serve("/grow.pac", 200,
                 "function FindProxyForURL(url, host) { var all = []; var s = 'x';\n"
                 "  for (;;) { s = s + s; if (s.length > 1048576) { all.push(s); s = 'y' + all.length; } } }");
    server.Serve("/good.pac", 200, kScript);
    SetTable("127.0.0.1 pac.corp.test\n");
    const std::string base = "http://pac.corp.test:" + std::to_string(server.Port());
    auto limited = [&](const char* path) {
        plat::WinHttpAutoProxyOptions options = ScriptAt(base + path);
        options.scriptTimeLimitMs = 1500;
        options.scriptMemoryLimitBytes = 192ull << 20;
        return options;
    };
    using Clock = std::chrono::steady_clock;
    const struct {
        const char* path;
        std::vector<DWORD> errors;  // what the engine itself ends with, or the limit
    } cases[] = {
        {"/loop.pac", {ERROR_TIMEOUT}},
        {"/grow.pac", {ERROR_NOT_ENOUGH_MEMORY, ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT}},
    };
    for (const auto& c : cases) {
        std::tuple<BOOL, std::wstring, DWORD> stuck, good;
        Clock::duration goodTook{};
        const auto started = Clock::now();
        std::thread runaway([&] { stuck = Ask(L"http://a.test/", limited(c.path)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto asked = Clock::now();
        good = Ask(L"https://www.example.org/", limited("/good.pac"));
        goodTook = Clock::now() - asked;
        runaway.join();
        const auto took = Clock::now() - started;
        EXPECT_FALSE(std::get<0>(stuck)) << c.path;
        EXPECT_NE(c.errors.end(), std::find(c.errors.begin(), c.errors.end(), std::get<2>(stuck)))
            << c.path << " " << std::get<2>(stuck);
        EXPECT_LT(took, std::chrono::seconds(10)) << c.path;
        EXPECT_TRUE(std::get<0>(good)) << c.path;
        EXPECT_EQ(L"outside.corp.test:80", std::get<1>(good)) << c.path;
        EXPECT_LT(goodTook, std::chrono::milliseconds(1400)) << c.path << ": the good question waited behind the other";
        auto [ok, list, error] = Ask(L"https://www.example.org/", limited("/good.pac"));
        EXPECT_TRUE(ok) << error;
        EXPECT_EQ(L"outside.corp.test:80", list);
    }
}

TEST_F(ProxyDiscovery, ComputerNameTakesThePrimaryDnsSuffix) {
    char host[256] = {};
    ASSERT_EQ(0, ::gethostname(host, sizeof host - 1));
    std::wstring shortName = plat::FromUtf8(host);
    shortName = shortName.substr(0, shortName.find(L'.'));
    SetDomain(L"branch.corp.test");
    std::wstring fqdn;
    ASSERT_TRUE(plat::GetComputerFqdn(&fqdn));
    EXPECT_EQ(shortName + L".branch.corp.test", fqdn);
}

// Discovery asks for wpad under the computer's domain and its parents (never
// under a one-label domain) and fetches the script from port 80 there.
TEST_F(ProxyDiscovery, DiscoveryFindsTheScriptUnderTheComputersDomain) {
    nox_test::LoopbackHttpServer server;
    if (!server.Start("127.0.0.1", 80))
        GTEST_SKIP() << "port 80 of 127.0.0.1 cannot be bound here (not root, or taken)";
    server.Serve("/wpad.dat", 200, kScript);
    SetDomain(L"branch.corp.test");
    plat::WinHttpAutoProxyOptions options;
    options.flags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.autoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;

    SetTable("127.0.0.1 wpad.corp.test wpad.test\n");  // wpad.test lies under a one-label domain
    auto [ok, list, error] = Ask(L"http://www.example.org/", options);
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(L"outside.corp.test:80", list);
    ASSERT_EQ(1u, server.Requests().size());
    EXPECT_EQ("wpad.corp.test", server.Requests()[0].host);

    SetTable("127.0.0.1 wpad.test\n");
    std::tie(ok, list, error) = Ask(L"http://www.example.org/", options);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ERROR_WINHTTP_AUTODETECTION_FAILED, error);
    EXPECT_EQ(1u, server.Requests().size());
}

TEST_F(ProxyDiscovery, DefaultConfigurationComesFromTheSettingsValue) {
    auto blob = [](DWORD flags, const std::string& proxy, const std::string& bypass) {
        std::string bytes;
        auto u32 = [&](DWORD v) {
            for (int i = 0; i < 4; ++i) bytes += char((v >> (8 * i)) & 0xFF);
        };
        u32(0x18);
        u32(7);
        u32(flags);
        u32(DWORD(proxy.size()));
        bytes += proxy;
        u32(DWORD(bypass.size()));
        bytes += bypass;
        return bytes;
    };
    auto set = [](const std::string& bytes) {
        plat::RegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, kConnections));
        ASSERT_EQ(ERROR_SUCCESS, plat::RegSetBinary(key.get(), L"WinHttpSettings", bytes.data(), bytes.size()));
    };
    plat::WinHttpProxyInfo info;
    ASSERT_TRUE(plat::WinHttpGetDefaultProxyConfiguration(&info));  // nothing configured
    EXPECT_EQ(WINHTTP_ACCESS_TYPE_NO_PROXY, info.accessType);

    set(blob(3, "proxy.corp.test:8080;backup:3128", "<local>;*.corp.test"));
    ASSERT_TRUE(plat::WinHttpGetDefaultProxyConfiguration(&info));
    EXPECT_EQ(WINHTTP_ACCESS_TYPE_NAMED_PROXY, info.accessType);
    EXPECT_EQ(L"proxy.corp.test:8080;backup:3128", info.proxy);
    EXPECT_EQ(L"<local>;*.corp.test", info.proxyBypass);

    set(blob(1, "", ""));
    ASSERT_TRUE(plat::WinHttpGetDefaultProxyConfiguration(&info));
    EXPECT_EQ(WINHTTP_ACCESS_TYPE_NO_PROXY, info.accessType);

    std::string cut = blob(3, "proxy.corp.test:8080", "");
    cut.resize(20);  // the proxy text runs past the value
    set(cut);
    EXPECT_FALSE(plat::WinHttpGetDefaultProxyConfiguration(&info));
    EXPECT_EQ(DWORD(ERROR_INVALID_DATA), ::GetLastError());
}

}  // namespace
