// Host network settings over the instrumentation layer: adapters on the PCI
// bus or else Ethernet ones, configurations by association, the interface
// keys of the registry for gateways and name servers, and every writer's
// method call with its input parameters (recorded by registered methods).
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DataRoot.h"
#include "DhcpClient.h"
#include "LoopDisks.h"
#include "NetNamespaces.h"
#include "Registry.h"
#include "StandbyFuncsNetwork.h"
#include "TestSupport.h"
#include "Text.h"
#include "WmiLayer.h"

using namespace WmiLayer;

namespace {

constexpr const wchar_t* kNs = L"root\\cimv2";
const std::wstring kIfKey = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

WbemClassObject Adapter(const std::wstring& id, const std::wstring& name, const std::wstring& pnp, int type) {
    WbemClassObject o;
    o.className = L"Win32_NetworkAdapter";
    o.path = L"Win32_NetworkAdapter.DeviceID='" + id + L"'";
    o.properties[L"DeviceID"] = WmiValue::Text(id);
    o.properties[L"Name"] = WmiValue::Text(name);
    o.properties[L"PNPDeviceID"] = WmiValue::Text(pnp);
    o.properties[L"AdapterTypeId"] = WmiValue::Number(type);
    return o;
}

struct Call {
    std::wstring method, target;
    WbemClassObject input;
};

// Adapters 1 (PCI) and 2 (a virtual Ethernet one), a configuration for each,
// and every configuration method recorded.
struct Fixture {
    std::vector<Call> calls;
    uint32_t answer = 0;
    explicit Fixture(bool withPci) {
        ResetProvidersForTesting();
        RegisterClassProvider(kNs, L"Win32_NetworkAdapter", [withPci] {
            std::vector<WbemClassObject> list{Adapter(L"2", L"veth-standby", L"ROOT\\NET\\0001", 0),
                                              Adapter(L"3", L"wifi", L"ROOT\\NET\\0002", 9)};
            if (withPci) list.push_back(Adapter(L"1", L"Intel Ethernet", L"PCI\\VEN_8086&DEV_100E", 0));
            return list;
        });
        RegisterAssociation(kNs, L"Win32_NetworkAdapterConfiguration", [](const std::wstring& path) {
            std::vector<WbemClassObject> list;
            for (const wchar_t* id : {L"1", L"2"}) {
                if (path != L"Win32_NetworkAdapter.DeviceID='" + std::wstring(id) + L"'") continue;
                WbemClassObject c;
                c.className = L"Win32_NetworkAdapterConfiguration";
                c.path = std::wstring(L"Win32_NetworkAdapterConfiguration.Index=") + id;
                c.properties[L"SettingID"] = WmiValue::Text(std::wstring(L"{IF-") + id + L"}");
                c.properties[L"MACAddress"] = WmiValue::Text(std::wstring(L"52:54:00:00:00:0") + id);
                c.properties[L"DHCPEnabled"] = WmiValue::Boolean(std::wstring(id) == L"2");
                c.properties[L"IPAddress"] = WmiValue::Texts({L"10.0.0.5", L"fe80::1"});
                c.properties[L"IPSubnet"] = WmiValue::Texts({L"255.255.255.0", L"64"});
                c.properties[L"DNSServerSearchOrder"] = WmiValue::Texts({L"10.0.0.53"});
                list.push_back(c);
            }
            return list;
        });
        for (const wchar_t* m :
             {L"SetWINSServer", L"SetGateways", L"SetDynamicDNSRegistration", L"SetDNSSuffixSearchOrder",
              L"SetDNSServerSearchOrder", L"SetDNSDomain", L"EnableDNS", L"EnableStatic", L"EnableDHCP"}) {
            const std::wstring method = m;
            RegisterMethod(kNs, L"Win32_NetworkAdapterConfiguration", method,
                           [this, method](const WbemClassObject& input, const WbemClassObject& target) {
                               calls.push_back(Call{method, target.path, input});
                               return answer;
                           });
        }
    }
    ~Fixture() { ResetProvidersForTesting(); }
};

std::wstring Text(const WbemClassObject& o, const wchar_t* name) {
    const WmiValue* v = o.Find(name);
    return v ? v->AsText() : L"<none>";
}

TEST(NetworkSettings, AdapterLists) {
    {
        Fixture f(true);
        EXPECT_EQ(GetHostAdapterList(), (std::map<std::wstring, std::wstring>{{L"1", L"Intel Ethernet"}}));
    }
    {
        Fixture f(false);
        EXPECT_EQ(GetHostAdapterList(), (std::map<std::wstring, std::wstring>{{L"2", L"veth-standby"}}));
    }
    ResetProvidersForTesting();
    RegisterClassProvider(kNs, L"Win32_NetworkAdapter", [] { return std::vector<WbemClassObject>(); });
    EXPECT_TRUE(GetHostAdapterList().empty());
    ResetProvidersForTesting();
}

TEST(NetworkSettings, Readers) {
    Fixture f(true);
    std::wstring mac;
    EXPECT_EQ(GetHostMac(L"1", mac), 0u);
    EXPECT_EQ(mac, L"52:54:00:00:00:01");
    EXPECT_EQ(GetHostMac(L"9", mac), 0u);
    EXPECT_EQ(mac, L"");
    bool dhcp = true;
    EXPECT_EQ(GetHostIsDHCPEnabed(L"1", dhcp), 0u);
    EXPECT_FALSE(dhcp);
    EXPECT_EQ(GetHostIsDHCPEnabed(L"2", dhcp), 0u);
    EXPECT_TRUE(dhcp);
    std::vector<std::wstring> ips{L"old"}, masks;
    EXPECT_EQ(GetHostIPSetting(L"1", ips, masks), 0u);
    EXPECT_EQ(ips, (std::vector<std::wstring>{L"10.0.0.5", L"fe80::1"}));
    EXPECT_EQ(masks, (std::vector<std::wstring>{L"255.255.255.0", L"64"}));
    EXPECT_EQ(GetHostIPSetting(L"9", ips, masks), 13u);
    EXPECT_TRUE(ips.empty());

    // Gateways and name servers from the interface keys.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kIfKey + L"{IF-1}").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              0);
    ASSERT_EQ(plat::RegSetMultiString(key, L"DefaultGateway", {L"10.0.0.1", L"10.0.0.2"}), 0);
    ASSERT_EQ(plat::RegSetMultiString(key, L"DefaultGatewayMetric", {L"1", L"20"}), 0);
    ASSERT_EQ(plat::RegSetString(key, L"NameServer", L"10.0.0.53,10.0.0.54"), 0);
    std::vector<std::wstring> gateways;
    EXPECT_EQ(GetHostGatewaySetting(L"1", gateways), 0u);
    EXPECT_EQ(gateways, (std::vector<std::wstring>{L"10.0.0.1", L"10.0.0.2"}));
    EXPECT_NE(GetHostGatewaySetting(L"2", gateways), 0u);  // no interface key
    bool automatic = true;
    std::vector<std::wstring> servers;
    EXPECT_EQ(GetHostDNSServerSetting(L"1", automatic, servers), 0u);
    EXPECT_FALSE(automatic);
    EXPECT_EQ(servers, (std::vector<std::wstring>{L"10.0.0.53", L"10.0.0.54"}));
    ASSERT_EQ(plat::RegSetString(key, L"NameServer", L"10.0.0.53,"), 0);
    servers.clear();
    EXPECT_EQ(GetHostDNSServerSetting(L"1", automatic, servers), 0u);
    EXPECT_EQ(servers, (std::vector<std::wstring>{L"10.0.0.53", L""}));
    ASSERT_EQ(plat::RegSetString(key, L"NameServer", L""), 0);
    servers.clear();
    EXPECT_EQ(GetHostDNSServerSetting(L"1", automatic, servers), 0u);
    EXPECT_TRUE(automatic);
    EXPECT_EQ(servers, std::vector<std::wstring>{L"10.0.0.53"});
    EXPECT_EQ(GetHostDNSServerSetting(L"2", automatic, servers), 1u);
    RegCloseKey(key);
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kIfKey + L"{IF-1}").c_str()), 0);
}

TEST(NetworkSettings, WritersCallTheirMethods) {
    Fixture f(true);
    const std::wstring a = L"Intel Ethernet";
    EXPECT_EQ(SetHostWINSServer(a, L"10.0.0.7", L""), 0u);
    EXPECT_EQ(SetHostGateways(a, {L"10.0.0.1"}, {}), 0u);
    EXPECT_EQ(SetHostGateways(a, {L"10.0.0.1", L"10.0.0.2"}, {1, 20}), 0u);
    EXPECT_EQ(SetHostDynamicDNSRegistration(a, true, false), 0u);
    EXPECT_EQ(SetHostDNSSuffixSearchOrder(a, {L"corp.example"}), 0u);
    EXPECT_EQ(SetHostDNSServerSearchOrder(a, {}), 0u);
    EXPECT_EQ(SetHostDNSDomain(a, L"corp.example"), 0u);
    EXPECT_EQ(EnableHostDNS(a), 0u);
    EXPECT_EQ(EnableHostStatic(a, {L"10.0.0.9"}, {L"255.255.255.0"}), 0u);
    f.answer = 66;  // the method's own code comes back unchanged
    EXPECT_EQ(EnableHostDHCP(a), 66u);
    ASSERT_EQ(f.calls.size(), 10u);
    for (const Call& c : f.calls) EXPECT_EQ(c.target, L"Win32_NetworkAdapterConfiguration.Index=1") << c.method;
    EXPECT_EQ(Text(f.calls[0].input, L"WINSPrimaryServer"), L"10.0.0.7");
    EXPECT_EQ(Text(f.calls[0].input, L"WINSSecondaryServer"), L"");
    EXPECT_EQ(f.calls[1].input.Find(L"GatewayCostMetric"), nullptr);
    ASSERT_NE(f.calls[2].input.Find(L"GatewayCostMetric"), nullptr);
    EXPECT_EQ(f.calls[2].input.Find(L"GatewayCostMetric")->kind, WmiValue::Kind::ShortList);
    EXPECT_EQ(Text(f.calls[3].input, L"FullDNSRegistrationEnabled"), L"1");
    EXPECT_EQ(Text(f.calls[3].input, L"DomainDNSRegistrationEnabled"), L"0");
    ASSERT_NE(f.calls[5].input.Find(L"DNSServerSearchOrder"), nullptr);  // an empty list is passed on
    EXPECT_EQ(f.calls[5].input.Find(L"DNSServerSearchOrder")->kind, WmiValue::Kind::TextList);
    EXPECT_EQ(Text(f.calls[6].input, L"DNSDomain"), L"corp.example");
    EXPECT_EQ(f.calls[7].method, L"EnableDNS");
    EXPECT_EQ(f.calls[9].method, L"EnableDHCP");

    // Refused inputs and unknown adapters call nothing.
    f.calls.clear();
    EXPECT_EQ(SetHostWINSServer(a, L"", L"10.0.0.8"), 87u);
    EXPECT_EQ(SetHostGateways(a, {}, {1}), 87u);
    EXPECT_EQ(SetHostDNSSuffixSearchOrder(a, {}), 0u);
    EXPECT_EQ(SetHostDNSDomain(a, L""), 87u);
    EXPECT_EQ(EnableHostStatic(a, {L"10.0.0.9"}, {}), 87u);
    for (DWORD rc : {SetHostWINSServer(L"nope", L"1", L""), SetHostGateways(L"nope", {L"1"}, {}),
                     SetHostDynamicDNSRegistration(L"nope", true, true), SetHostDNSSuffixSearchOrder(L"nope", {L"x"}),
                     SetHostDNSServerSearchOrder(L"nope", {}), SetHostDNSDomain(L"nope", L"x"), EnableHostDNS(L"nope"),
                     EnableHostStatic(L"nope", {L"1"}, {L"2"}), EnableHostDHCP(L"nope")})
        EXPECT_EQ(rc, 1168u);
    EXPECT_TRUE(f.calls.empty());
}

// The host's own adapters, in a network namespace of the test's own (the
// host's settings are never touched): a veth pair made with ip, listed as
// Ethernet adapters, an address set through EnableHostStatic and a default
// gateway through SetHostGateways, read back through the readers and with ip;
// name servers, search suffixes and the domain written to a resolver
// configuration file of the test's own in place of the host's.
TEST(NetworkSettings, HostAdaptersInANamespaceOfTheTest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace of its own)";
    if (nox_test::FindTool("ip").empty()) GTEST_SKIP() << "ip is missing (package iproute2)";
    const std::string resolver = nox_test::MakeTempFolder("resolver") + "/resolv.conf";
    nox_test::WriteHostFile(resolver, "# the test's own\nnameserver 192.0.2.1\noptions edns0\n");
    const std::string hostResolver = nox_test::ReadHostFile("/etc/resolv.conf");
    const pid_t child = nox_test::RunInChild([resolver] {
        if (::unshare(CLONE_NEWNET) != 0) return 10;
        SetResolverConfigurationForTesting(resolver);
        std::string out;
        if (nox_test::RunTool({"ip", "link", "add", "vnox0", "type", "veth", "peer", "name", "vnox1"}, &out) != 0)
            return 11;
        if (nox_test::RunTool({"ip", "link", "set", "vnox0", "up"}, &out) != 0 ||
            nox_test::RunTool({"ip", "link", "set", "vnox1", "up"}, &out) != 0)
            return 12;
        ResetProvidersForTesting();
        const auto list = GetHostAdapterList();
        std::wstring id;
        for (const auto& [device, name] : list)
            if (name == L"vnox0") id = device;
        if (id.empty() || list.size() != 2) return 13;  // the veth pair; the loopback is no Ethernet adapter
        if (EnableHostStatic(L"vnox0", {L"10.77.0.5"}, {L"255.255.255.0"}) != 0) return 14;
        if (EnableHostStatic(L"vnox0", {L"10.77.0.6"}, {L"255.0.255.0"}) != 66) return 15;
        if (EnableHostStatic(L"vnox9", {L"10.77.0.6"}, {L"255.255.255.0"}) != 1168) return 16;
        std::vector<std::wstring> ips, masks;
        if (GetHostIPSetting(id, ips, masks) != 0) return 17;
        const auto at = std::find(ips.begin(), ips.end(), L"10.77.0.5");
        if (at == ips.end() || masks[static_cast<size_t>(at - ips.begin())] != L"255.255.255.0") return 18;
        std::wstring mac;
        if (GetHostMac(id, mac) != 0 || mac.size() != 17) return 19;
        if (nox_test::RunTool({"ip", "-4", "-o", "addr", "show", "dev", "vnox0"}, &out) != 0 ||
            out.find("10.77.0.5/24") == std::string::npos)
            return 20;
        // The default gateway: a route of the namespace, and the interface key the reader reads.
        if (SetHostGateways(L"vnox0", {L"10.77.0.1"}, {5}) != 0) return 21;
        std::vector<std::wstring> gateways;
        if (GetHostGatewaySetting(id, gateways) != 0 || gateways != std::vector<std::wstring>{L"10.77.0.1"}) return 22;
        if (nox_test::RunTool({"ip", "-4", "route", "show", "default"}, &out) != 0 ||
            out.find("via 10.77.0.1 dev vnox0") == std::string::npos || out.find("metric 5") == std::string::npos)
            return 23;
        if (SetHostGateways(L"vnox0", {L"not-an-address"}, {}) != 70) return 24;

        // Name resolution.
        if (SetHostDNSServerSearchOrder(L"vnox0", {L"10.77.0.53", L"fd00::53"}) != 0) return 31;
        if (SetHostDNSSuffixSearchOrder(L"vnox0", {L"a.example", L"b.example"}) != 0) return 32;
        if (SetHostDNSDomain(L"vnox0", L"corp.example") != 0) return 33;
        if (EnableHostDNS(L"vnox0") != 0) return 34;
        bool automatic = true;
        std::vector<std::wstring> servers;
        if (GetHostDNSServerSetting(id, automatic, servers) != 0 || automatic ||
            servers != std::vector<std::wstring>{L"10.77.0.53", L"fd00::53"})
            return 35;
        if (SetHostDNSServerSearchOrder(L"vnox0", {L"10.77.0.53", L"nonsense"}) != 70) return 36;
        if (SetHostDNSDomain(L"vnox0", L"two words") != 68) return 37;
        for (DWORD rc :
             {SetHostWINSServer(L"vnox0", L"10.77.0.8", L""), SetHostDynamicDNSRegistration(L"vnox0", true, false)})
            if (rc != 64) return 38;
        std::string text = nox_test::ReadHostFile(resolver);
        if (text !=
            "# the test's own\nnameserver 10.77.0.53\nnameserver fd00::53\noptions edns0\n"
            "search a.example b.example\ndomain corp.example\n")
            return 39;
        // No servers of its own: the automatic branch reads what the configuration holds.
        if (SetHostDNSServerSearchOrder(L"vnox0", {}) != 0) return 40;
        if (GetHostDNSServerSetting(id, automatic, servers) != 0 || !automatic || !servers.empty()) return 41;
        if (nox_test::ReadHostFile(resolver).find("nameserver") != std::string::npos) return 42;
        return 0;
    });
    EXPECT_EQ(nox_test::WaitChild(child), 0);
    // Only the test's own file changed.
    EXPECT_EQ(hostResolver, nox_test::ReadHostFile("/etc/resolv.conf"));
    EXPECT_EQ(nox_test::ReadHostFile(resolver),
              "# the test's own\noptions edns0\nsearch a.example b.example\ndomain corp.example\n");
}

// The processes of this test's data root that run udhcpc (their command line
// names a pid file in its "dhcp" folder).
std::vector<pid_t> OurDhcpClients() {
    std::vector<pid_t> found;
    const std::string folder = plat::DataRootFolder("dhcp") + "/";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = nox_test::ReadHostFile("/proc/" + name + "/cmdline");
        if (cmdline.find("udhcpc") != std::string::npos && cmdline.find(folder) != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// The host's interfaces or addresses as "ip -o" lists them, without the ends
// of test veth pairs (ours and other test programs', made in the host's
// namespace for a moment) and without address lifetimes, which count down.
std::string HostNetwork(const char* what) {
    std::string out, kept;
    if (nox_test::RunTool({"ip", "-o", what, "show"}, &out) != 0) return "<ip failed>";
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" nxs") != std::string::npos || line.find(" nxc") != std::string::npos ||
            line.find("vnox") != std::string::npos)
            continue;
        kept += line.substr(0, line.find(" valid_lft")) + "\n";
    }
    return kept;
}

// An IPv4 address of the list inside dnsmasq's range, empty when none is.
std::wstring LeasedAddress(const std::vector<std::wstring>& addresses) {
    for (const std::wstring& a : addresses) {
        const size_t dot = a.rfind(L'.');
        if (a.rfind(L"10.231.0.", 0) != 0 || dot != 8) continue;
        const long host = std::wcstol(a.c_str() + dot + 1, nullptr, 10);
        if (host >= 100 && host <= 200) return a;
    }
    return L"";
}

bool Holds(const std::vector<std::wstring>& list, const std::wstring& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The client's lease hook on the end of a veth pair in a network namespace
// of the test: each event in turn, with the addresses the interface then
// holds and whether the lease record names one.
TEST(NetworkSettings, TheLeaseHookPutsAndTakesTheLeasedAddress) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace of its own)";
    if (nox_test::FindTool("ip").empty()) GTEST_SKIP() << "ip is missing (package iproute2)";
    const pid_t child = nox_test::RunInChild([] {
        if (::unshare(CLONE_NEWNET) != 0) return 100;
        std::string out;
        if (nox_test::RunTool({"ip", "link", "add", "vnox0", "type", "veth", "peer", "name", "vnox1"}, &out) != 0 ||
            nox_test::RunTool({"ip", "link", "set", "vnox0", "up"}, &out) != 0 ||
            nox_test::RunTool({"ip", "link", "set", "vnox1", "up"}, &out) != 0)
            return 101;
        const struct {
            const char *event, *ip, *subnet, *router;
            int result;
            const char* addresses;  // "ip -4 -o addr" of vnox0, the address/prefix words
            bool recorded;
        } steps[] = {
            {"bound", "10.77.1.150", "255.255.255.0", "10.77.1.1 10.77.1.2", 0, "10.77.1.150/24", true},
            {"renew", "10.77.1.150", "255.255.255.0", "10.77.1.1", 0, "10.77.1.150/24", true},
            {"renew", "10.77.1.151", "255.255.0.0", "", 0, "10.77.1.151/16", true},  // the earlier one goes
            {"bound", "10.77.1.152", "255.0.255.0", "", 1, "10.77.1.151/16", true},  // no mask
            {"bound", "10.77.1", "255.255.255.0", "", 1, "10.77.1.151/16", true},    // no address
            {"leasefail", "", "", "", 0, "10.77.1.151/16", true},
            {"nak", "", "", "", 0, "10.77.1.151/16", true},
            {"deconfig", "", "", "", 0, "", false},
            {"deconfig", "", "", "", 0, "", false},
        };
        const std::string record = plat::DataRootFolder("dhcp") + "/vnox0.lease";
        int step = 0;
        for (const auto& s : steps) {
            ++step;
            plat::DhcpLeaseEvent event;
            event.event = s.event;
            event.interfaceName = "vnox0";
            event.ip = s.ip;
            event.subnet = s.subnet;
            event.router = s.router;
            event.dns = "10.77.1.53";
            event.lease = "3600";
            if (plat::ApplyDhcpLeaseEvent(event) != s.result) return step;
            if (nox_test::RunTool({"ip", "-4", "-o", "addr", "show", "dev", "vnox0"}, &out) != 0) return 50 + step;
            std::istringstream words(out);
            std::string addresses;
            for (std::string word, last; words >> word; last = word)
                if (last == "inet") addresses += (addresses.empty() ? "" : " ") + word;
            if (addresses != s.addresses) return 60 + step;
            if ((::access(record.c_str(), F_OK) == 0) != s.recorded) return 70 + step;
            if (step == 1) {
                // The first router is the default route; the record holds the lease.
                if (nox_test::RunTool({"ip", "-4", "route", "show", "default"}, &out) != 0 ||
                    out.find("via 10.77.1.1 dev vnox0") == std::string::npos)
                    return 80;
                if (nox_test::ReadHostFile(record) !=
                    "address=10.77.1.150\nprefix=24\nrouter=10.77.1.1 10.77.1.2\n"
                    "dns=10.77.1.53\nlease=3600\n")
                    return 81;
            }
        }
        return 0;
    });
    EXPECT_EQ(nox_test::WaitChild(child), 0);
}

// EnableHostDHCP against a real DHCP server: the adapter is the client end of
// a veth pair between two namespaces of the test, dnsmasq serves the other
// end. The adapter's static address gives way to a lease the platform's DHCP
// client obtains and keeps; EnableHostStatic then stops that client (its
// lease released) and puts a static address again. The host's interfaces
// stay as they were, and no client, namespace or file of the test is left.
TEST(NetworkSettings, DhcpFromARealServerInNamespacesOfTheTest) {
    const std::string why = nox_test::NetNamespacesUsable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!plat::DhcpClientInstalled()) GTEST_SKIP() << "needs busybox's udhcpc (package busybox) and DhcpLeaseHook";
    const std::string hostLinks = HostNetwork("link"), hostAddresses = HostNetwork("addr");
    std::string out;
    const std::string folder = nox_test::MakeTempFolder("dhcp-server");
    std::string serverLog;
    {
        nox_test::NamespacePair pair;
        ASSERT_TRUE(pair.Up()) << "network namespaces or veth pairs cannot be made here";
        nox_test::DhcpServer server(folder, pair.serverNs, pair.serverIf, "");
        ASSERT_TRUE(server.Ready()) << server.Log();
        const std::string iface = pair.clientIf;
        const std::wstring adapter = plat::FromUtf8(iface);
        const pid_t child = nox_test::RunInChild([&] {
            if (!nox_test::EnterNamespace(pair.clientNs)) return 10;
            ResetProvidersForTesting();
            std::wstring id;
            for (const auto& [device, name] : GetHostAdapterList())
                if (name == adapter) id = device;
            if (id.empty()) return 11;
            bool dhcp = true;
            std::vector<std::wstring> ips, masks;
            if (GetHostIsDHCPEnabed(id, dhcp) != 0 || dhcp) return 12;
            if (GetHostIPSetting(id, ips, masks) != 0 || !Holds(ips, L"10.231.0.2")) return 13;

            if (EnableHostDHCP(adapter) != 0) return 20;
            std::wstring leased;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while ((GetHostIPSetting(id, ips, masks) != 0 || (leased = LeasedAddress(ips)).empty()) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (leased.empty()) return 21;
            if (Holds(ips, L"10.231.0.2")) return 22;  // the static address is gone
            if (masks[static_cast<size_t>(std::find(ips.begin(), ips.end(), leased) - ips.begin())] != L"255.255.255.0")
                return 23;
            if (nox_test::RunTool({"ip", "-4", "-o", "addr", "show", "dev", iface}, &out) != 0 ||
                out.find(plat::ToUtf8(leased) + "/24") == std::string::npos ||
                out.find("10.231.0.2/") != std::string::npos)
                return 24;
            if (GetHostIsDHCPEnabed(id, dhcp) != 0 || !dhcp) return 25;
            const std::vector<pid_t> clients = OurDhcpClients();
            if (clients.size() != 1) return 26;
            // Asked again, the client is started anew: still one, still a lease.
            if (EnableHostDHCP(adapter) != 0 || OurDhcpClients().size() != 1) return 27;

            if (EnableHostStatic(adapter, {L"10.231.0.7"}, {L"255.255.255.0"}) != 0) return 30;
            if (!OurDhcpClients().empty()) return 31;
            if (GetHostIsDHCPEnabed(id, dhcp) != 0 || dhcp) return 32;
            if (GetHostIPSetting(id, ips, masks) != 0 || !Holds(ips, L"10.231.0.7") || !LeasedAddress(ips).empty())
                return 33;
            if (nox_test::RunTool({"ip", "-4", "-o", "addr", "show", "dev", iface}, &out) != 0 ||
                out.find("10.231.0.7/24") == std::string::npos)
                return 34;
            return 0;
        });
        EXPECT_EQ(nox_test::WaitChild(child), 0) << server.Log();
        // Whatever the child got to, nothing of ours runs on (the interface
        // is not in this namespace, so nothing of the host's is changed).
        EXPECT_EQ(plat::StopDhcpClient(iface), 0u);
        serverLog = server.Log();
    }
    EXPECT_NE(serverLog.find("DHCPACK"), std::string::npos) << serverLog;
    EXPECT_NE(serverLog.find("DHCPRELEASE"), std::string::npos) << serverLog;  // EnableHostStatic released the lease
    EXPECT_TRUE(OurDhcpClients().empty());
    std::error_code error;
    EXPECT_TRUE(std::filesystem::is_empty(plat::DataRootFolder("dhcp"), error));
    std::filesystem::remove_all(folder, error);
    EXPECT_EQ(HostNetwork("link"), hostLinks);
    EXPECT_EQ(HostNetwork("addr"), hostAddresses);
}

}  // namespace
