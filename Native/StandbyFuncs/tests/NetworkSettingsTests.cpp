// Host network settings over the instrumentation layer: adapters on the PCI
// bus or else Ethernet ones, configurations by association, the interface
// keys of the registry for gateways and name servers, and every writer's
// method call with its input parameters (recorded by registered methods).
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "LoopDisks.h"
#include "Registry.h"
#include "StandbyFuncsNetwork.h"
#include "TestSupport.h"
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
        for (const wchar_t* m : {L"SetWINSServer", L"SetGateways", L"SetDynamicDNSRegistration",
                                 L"SetDNSSuffixSearchOrder", L"SetDNSServerSearchOrder", L"SetDNSDomain", L"EnableDNS",
                                 L"EnableStatic", L"EnableDHCP"}) {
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
        for (DWORD rc : {SetHostWINSServer(L"vnox0", L"10.77.0.8", L""), SetHostDynamicDNSRegistration(L"vnox0", true, false),
                         EnableHostDHCP(L"vnox0")})
            if (rc != 64) return 38;
        std::string text = nox_test::ReadHostFile(resolver);
        if (text != "# the test's own\nnameserver 10.77.0.53\nnameserver fd00::53\noptions edns0\n"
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

}  // namespace
