// The host's network adapters as Win32_NetworkAdapter and their settings as
// Win32_NetworkAdapterConfiguration, for the network namespace of the calling
// process: adapters from /sys/class/net, addresses from getifaddrs, and the
// configuration's EnableStatic method, which stops our DHCP client of the
// adapter and adds IPv4 addresses through rtnetlink (nothing else of the
// adapter is changed). EnableDHCP removes the adapter's IPv4 addresses and
// starts the platform's DHCP client for it (DhcpClient.h), which obtains the
// address and keeps it renewed; DHCPEnabled is true while that client runs.
//
// Name resolution has one configuration per host here, not one per adapter:
// the resolver configuration of the calling process ("/etc/resolv.conf" as
// its mount namespace shows it). The DNS methods of a configuration rewrite
// its "nameserver", "search" and "domain" lines and keep every other line;
// the name servers are also recorded in the adapter's interface key
// ("NameServer", comma-separated; empty when the servers are automatic), where
// the readers look first. WINS and dynamic DNS registration have no
// counterpart in this host's network stack: their methods answer 64, "not
// supported on this platform", as EnableDHCP does where no DHCP client is
// installed.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "DhcpClient.h"
#include "Errors.h"
#include "InterfaceAddresses.h"
#include "Registry.h"
#include "Text.h"
#include "UniqueFd.h"
#include "WmiLayer.h"

namespace WmiLayer {
namespace {

constexpr const wchar_t* kCimv2 = L"root\\cimv2";
// Win32_NetworkAdapterConfiguration method codes.
constexpr uint32_t kInvalidSubnetMask = 66;
constexpr uint32_t kInvalidIpAddress = 70;
constexpr uint32_t kUnableToConfigure = 68;  // "unable to configure TCP/IP service"
constexpr uint32_t kNotSupported = 64;       // "method not supported on this platform"
std::mutex g_resolverLock;
std::string g_resolverPath;  // a test's own file; empty: the host's

std::string ResolverConfiguration() {
    std::lock_guard<std::mutex> hold(g_resolverLock);
    return g_resolverPath.empty() ? "/etc/resolv.conf" : g_resolverPath;
}
constexpr size_t kMaxResolverBytes = 1 << 20;

// The resolver configuration's lines (an absent file has none).
std::vector<std::string> ResolverLines() {
    std::vector<std::string> lines;
    std::ifstream in(ResolverConfiguration(), std::ios::binary);
    std::string line;
    size_t total = 0;
    while (std::getline(in, line) && (total += line.size() + 1) <= kMaxResolverBytes) lines.push_back(line);
    return lines;
}

// The words after the keyword of every line that starts with it.
std::vector<std::wstring> ResolverValues(const std::vector<std::string>& lines, const std::string& keyword) {
    std::vector<std::wstring> values;
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string first, word;
        if (!(words >> first) || first != keyword) continue;
        while (words >> word) values.push_back(plat::FromUtf8(word));
    }
    return values;
}

// Rewrites the keyword's lines: the new ones take the place of the first old
// one (or go at the end); an empty list removes them. Written in place: the
// file is often a mount point of its own, which a rename cannot replace.
bool ReplaceResolverLines(const std::string& keyword, const std::vector<std::string>& replacement) {
    std::vector<std::string> out;
    bool placed = false;
    for (const std::string& line : ResolverLines()) {
        std::istringstream words(line);
        std::string first;
        if ((words >> first) && first == keyword) {
            if (!placed) out.insert(out.end(), replacement.begin(), replacement.end());
            placed = true;
            continue;
        }
        out.push_back(line);
    }
    if (!placed) out.insert(out.end(), replacement.begin(), replacement.end());
    std::string text;
    for (const std::string& line : out) text += line + "\n";
    std::ofstream file(ResolverConfiguration(), std::ios::binary | std::ios::trunc);
    file << text;
    file.flush();
    return static_cast<bool>(file);
}

// A resolver keyword's value must be one word of printable characters.
bool IsWord(const std::wstring& text) {
    if (text.empty() || text.size() > 253) return false;
    for (wchar_t c : text)
        if (c <= L' ' || c > L'~') return false;
    return true;
}

// The hardware address family (ARPHRD_*) and address of an interface of the
// caller's network namespace (sysfs shows the namespace it was mounted in).
bool HardwareOf(const std::string& name, int* family, std::wstring* mac) {
    plat::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq r{};
    if (!fd.Valid() || name.size() >= sizeof(r.ifr_name)) return false;
    std::memcpy(r.ifr_name, name.c_str(), name.size());
    if (::ioctl(fd.Get(), SIOCGIFHWADDR, &r) != 0) return false;
    *family = r.ifr_hwaddr.sa_family;
    wchar_t text[32];
    const auto* b = reinterpret_cast<const unsigned char*>(r.ifr_hwaddr.sa_data);
    std::swprintf(text, 32, L"%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    *mac = text;
    return true;
}

std::vector<std::string> InterfaceNames() {
    std::vector<std::string> names;
    if (struct if_nameindex* list = ::if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_index != 0; ++i) names.emplace_back(i->if_name);
        ::if_freenameindex(list);
    }
    return names;
}

std::wstring AdapterPath(unsigned index) { return L"Win32_NetworkAdapter.DeviceID='" + std::to_wstring(index) + L"'"; }

std::vector<WbemClassObject> Adapters() {
    std::vector<WbemClassObject> out;
    for (const std::string& name : InterfaceNames()) {
        const unsigned index = ::if_nametoindex(name.c_str());
        const std::string sys = "/sys/class/net/" + name;
        // The bus: a PCI device's folder names its slot.
        char link[512] = {};
        const std::string subsystem = sys + "/device/subsystem";
        const ssize_t n = ::readlink(subsystem.c_str(), link, sizeof(link) - 1);
        const bool pci = n > 0 && std::string(link, static_cast<size_t>(n)).find("/pci") != std::string::npos;
        char slot[512] = {};
        const ssize_t m = ::readlink((sys + "/device").c_str(), slot, sizeof(slot) - 1);
        const std::string slotName = m > 0 ? std::string(slot, static_cast<size_t>(m))
                                                 .substr(std::string(slot, static_cast<size_t>(m)).rfind('/') + 1)
                                           : name;
        WbemClassObject o;
        o.className = L"Win32_NetworkAdapter";
        o.path = AdapterPath(index);
        o.properties[L"DeviceID"] = WmiValue::Text(std::to_wstring(index));
        o.properties[L"Name"] = WmiValue::Text(plat::FromUtf8(name));
        o.properties[L"PNPDeviceID"] = WmiValue::Text(plat::FromUtf8(pci ? "PCI\\" + slotName : "ROOT\\NET\\" + name));
        // ARPHRD_ETHER (1) is Ethernet 802.3 (0); others are "other" (9).
        int family = -1;
        std::wstring mac;
        (void)HardwareOf(name, &family, &mac);
        o.properties[L"AdapterTypeId"] = WmiValue::Number(family == 1 ? 0 : 9);
        out.push_back(std::move(o));
    }
    return out;
}

std::wstring MaskText(int prefix) {
    const uint32_t mask = prefix <= 0 ? 0 : (0xFFFFFFFFu << (32 - prefix));
    in_addr a{htonl(mask)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof(text));
    return plat::FromUtf8(text);
}

int PrefixOf(const sockaddr* mask) {
    if (!mask) return 0;
    int bits = 0;
    if (mask->sa_family == AF_INET) {
        bits = __builtin_popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
    } else if (mask->sa_family == AF_INET6) {
        for (uint8_t b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) bits += __builtin_popcount(b);
    }
    return bits;
}

std::vector<WbemClassObject> Configurations(const std::wstring& objectPath) {
    std::vector<WbemClassObject> out;
    for (const std::string& name : InterfaceNames()) {
        const unsigned index = ::if_nametoindex(name.c_str());
        if (AdapterPath(index) != objectPath) continue;
        std::vector<std::wstring> addresses, subnets;
        struct ifaddrs* list = nullptr;
        if (::getifaddrs(&list) == 0) {
            for (struct ifaddrs* i = list; i; i = i->ifa_next) {
                if (!i->ifa_addr || name != i->ifa_name) continue;
                char text[INET6_ADDRSTRLEN] = {};
                if (i->ifa_addr->sa_family == AF_INET) {
                    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
                    addresses.push_back(plat::FromUtf8(text));
                    subnets.push_back(MaskText(PrefixOf(i->ifa_netmask)));
                } else if (i->ifa_addr->sa_family == AF_INET6) {
                    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof(text));
                    addresses.push_back(plat::FromUtf8(text));
                    subnets.push_back(std::to_wstring(PrefixOf(i->ifa_netmask)));
                }
            }
            ::freeifaddrs(list);
        }
        wchar_t setting[64];
        std::swprintf(setting, 64, L"{00000000-0000-0000-0000-%012X}", index);
        WbemClassObject c;
        c.className = L"Win32_NetworkAdapterConfiguration";
        c.path = L"Win32_NetworkAdapterConfiguration.Index=" + std::to_wstring(index);
        c.properties[L"Index"] = WmiValue::Number(index);
        c.properties[L"SettingID"] = WmiValue::Text(setting);
        int family = -1;
        std::wstring mac;
        c.properties[L"MACAddress"] = WmiValue::Text(HardwareOf(name, &family, &mac) ? mac : L"");
        c.properties[L"DHCPEnabled"] = WmiValue::Boolean(plat::DhcpClientRunning(name));
        c.properties[L"IPEnabled"] = WmiValue::Boolean(!addresses.empty());
        c.properties[L"IPAddress"] = WmiValue::Texts(addresses);
        c.properties[L"IPSubnet"] = WmiValue::Texts(subnets);
        const std::vector<std::string> resolver = ResolverLines();
        c.properties[L"DNSServerSearchOrder"] = WmiValue::Texts(ResolverValues(resolver, "nameserver"));
        c.properties[L"DNSDomainSuffixSearchOrder"] = WmiValue::Texts(ResolverValues(resolver, "search"));
        const std::vector<std::wstring> domain = ResolverValues(resolver, "domain");
        c.properties[L"DNSDomain"] = WmiValue::Text(domain.empty() ? L"" : domain.front());
        char host[256] = {};
        c.properties[L"DNSHostName"] =
            WmiValue::Text(::gethostname(host, sizeof(host) - 1) == 0 ? plat::FromUtf8(host) : L"");
        out.push_back(std::move(c));
    }
    return out;
}

// The interface key of the registry for the configuration's SettingID,
// created when missing; null on failure.
HKEY InterfaceKey(const WmiValue& setting) {
    HKEY key = nullptr;
    const std::wstring path =
        L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + setting.AsText();
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return nullptr;
    return key;
}

// SetGateways: the first IPv4 gateway becomes the interface's default route
// (its metric from GatewayCostMetric when given), and the interface key of
// the registry records the gateways and metrics, as the readers find them.
uint32_t SetGateways(const WbemClassObject& input, const WbemClassObject& target) {
    const WmiValue* index = target.Find(L"Index");
    const WmiValue* setting = target.Find(L"SettingID");
    const WmiValue* gateways = input.Find(L"DefaultIPGateway");
    const WmiValue* metrics = input.Find(L"GatewayCostMetric");
    if (!index || !setting || !gateways || gateways->texts.empty()) return kInvalidIpAddress;
    in_addr first{};
    if (::inet_pton(AF_INET, plat::ToUtf8(gateways->texts.front()).c_str(), &first) != 1) return kInvalidIpAddress;
    const uint32_t metric = metrics && !metrics->shorts.empty() ? metrics->shorts.front() : 0;
    if (!plat::SetIpv4DefaultRoute(static_cast<unsigned>(index->number), first.s_addr, metric))
        return kUnableToConfigure;
    std::vector<std::wstring> metricTexts;
    for (size_t i = 0; i < gateways->texts.size(); ++i)
        metricTexts.push_back(std::to_wstring(metrics && i < metrics->shorts.size() ? metrics->shorts[i] : 0));
    HKEY key = InterfaceKey(*setting);
    if (!key) return kUnableToConfigure;
    const bool ok = plat::RegSetMultiString(key, L"DefaultGateway", gateways->texts) == ERROR_SUCCESS &&
                    plat::RegSetMultiString(key, L"DefaultGatewayMetric", metricTexts) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok ? 0 : kUnableToConfigure;
}

// The interface name of the configuration's Index; empty when it is gone.
std::string InterfaceOf(const WbemClassObject& target) {
    const WmiValue* index = target.Find(L"Index");
    char name[IF_NAMESIZE] = {};
    if (!index || index->number <= 0 || !::if_indextoname(static_cast<unsigned>(index->number), name)) return "";
    return name;
}

// EnableStatic: every address is checked before the first is added; our DHCP
// client of the adapter is stopped first (its lease released).
uint32_t EnableStatic(const WbemClassObject& input, const WbemClassObject& target) {
    const WmiValue* index = target.Find(L"Index");
    const WmiValue* ips = input.Find(L"IPAddress");
    const WmiValue* masks = input.Find(L"SubNetMask");
    if (!index || !ips || !masks || ips->texts.empty() || ips->texts.size() != masks->texts.size())
        return kInvalidIpAddress;
    std::vector<plat::Ipv4Address> addresses;
    for (size_t i = 0; i < ips->texts.size(); ++i) {
        plat::Ipv4Address a;
        if (!plat::ParseIpv4(plat::ToUtf8(ips->texts[i]), &a.address)) return kInvalidIpAddress;
        if (!plat::ParseIpv4Mask(plat::ToUtf8(masks->texts[i]), &a.prefix)) return kInvalidSubnetMask;
        addresses.push_back(a);
    }
    const std::string name = InterfaceOf(target);
    if (name.empty() || plat::StopDhcpClient(name) != ERROR_SUCCESS) return kUnableToConfigure;
    for (const plat::Ipv4Address& a : addresses)
        if (!plat::AddIpv4Address(static_cast<unsigned>(index->number), a)) return kUnableToConfigure;
    return 0;
}

// EnableDHCP: the static IPv4 addresses give way to the DHCP client's lease.
// When the client cannot be started they are put back.
uint32_t EnableDHCP(const WbemClassObject&, const WbemClassObject& target) {
    const std::string name = InterfaceOf(target);
    if (name.empty()) return kUnableToConfigure;
    if (!plat::DhcpClientInstalled()) return kNotSupported;
    const unsigned index = ::if_nametoindex(name.c_str());
    const std::vector<plat::Ipv4Address> statics =
        plat::DhcpClientRunning(name) ? std::vector<plat::Ipv4Address>{} : plat::Ipv4AddressesOf(name);
    for (const plat::Ipv4Address& a : statics)
        if (!plat::RemoveIpv4Address(index, a)) return kUnableToConfigure;
    const DWORD rc = plat::StartDhcpClient(name);
    if (rc == ERROR_SUCCESS) return 0;
    for (const plat::Ipv4Address& a : statics) (void)plat::AddIpv4Address(index, a);
    return rc == ERROR_NOT_SUPPORTED ? kNotSupported : kUnableToConfigure;
}

// SetDNSServerSearchOrder: the servers in order (IPv4 or IPv6 addresses); an
// empty list leaves the servers to the automatic configuration.
uint32_t SetDNSServerSearchOrder(const WbemClassObject& input, const WbemClassObject& target) {
    const WmiValue* setting = target.Find(L"SettingID");
    const WmiValue* servers = input.Find(L"DNSServerSearchOrder");
    if (!setting || !servers) return kInvalidIpAddress;
    std::vector<std::string> lines;
    std::wstring joined;
    for (const std::wstring& server : servers->texts) {
        unsigned char address[sizeof(in6_addr)];
        const std::string text = plat::ToUtf8(server);
        if (::inet_pton(AF_INET, text.c_str(), address) != 1 && ::inet_pton(AF_INET6, text.c_str(), address) != 1)
            return kInvalidIpAddress;
        lines.push_back("nameserver " + text);
        joined += (joined.empty() ? L"" : L",") + server;
    }
    HKEY key = InterfaceKey(*setting);
    if (!key) return kUnableToConfigure;
    const bool recorded = plat::RegSetString(key, L"NameServer", joined) == ERROR_SUCCESS;
    RegCloseKey(key);
    return recorded && ReplaceResolverLines("nameserver", lines) ? 0 : kUnableToConfigure;
}

uint32_t SetDNSSuffixSearchOrder(const WbemClassObject& input, const WbemClassObject&) {
    const WmiValue* suffixes = input.Find(L"DNSDomainSuffixSearchOrder");
    if (!suffixes) return kUnableToConfigure;
    std::string line;
    for (const std::wstring& suffix : suffixes->texts) {
        if (!IsWord(suffix)) return kUnableToConfigure;
        line += (line.empty() ? "search " : " ") + plat::ToUtf8(suffix);
    }
    return ReplaceResolverLines("search", line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line})
               ? 0
               : kUnableToConfigure;
}

uint32_t SetDNSDomain(const WbemClassObject& input, const WbemClassObject&) {
    const WmiValue* domain = input.Find(L"DNSDomain");
    if (!domain || !IsWord(domain->AsText())) return kUnableToConfigure;
    return ReplaceResolverLines("domain", {"domain " + plat::ToUtf8(domain->AsText())}) ? 0 : kUnableToConfigure;
}

// EnableDNS with no input changes nothing.
uint32_t EnableDNS(const WbemClassObject&, const WbemClassObject&) { return 0; }

uint32_t NotSupported(const WbemClassObject&, const WbemClassObject&) { return kNotSupported; }

}  // namespace

void SetResolverConfigurationForTesting(const std::string& path) {
    std::lock_guard<std::mutex> hold(g_resolverLock);
    g_resolverPath = path;
}

void RegisterNetworkClasses() {
    RegisterClassProvider(kCimv2, L"Win32_NetworkAdapter", Adapters);
    RegisterAssociation(kCimv2, L"Win32_NetworkAdapterConfiguration", Configurations);
    RegisterMethod(kCimv2, L"Win32_NetworkAdapterConfiguration", L"EnableStatic", EnableStatic);
    RegisterMethod(kCimv2, L"Win32_NetworkAdapterConfiguration", L"SetGateways", SetGateways);
    RegisterMethod(kCimv2, L"Win32_NetworkAdapterConfiguration", L"SetDNSServerSearchOrder", SetDNSServerSearchOrder);
    RegisterMethod(kCimv2, L"Win32_NetworkAdapterConfiguration", L"SetDNSSuffixSearchOrder", SetDNSSuffixSearchOrder);
    RegisterMethod(kCimv2, L"Win32_NetworkAdapterConfiguration", L"SetDNSDomain", SetDNSDomain);
    RegisterMethod(kCimv2, L"Win32_NetworkAdapterConfiguration", L"EnableDNS", EnableDNS);
    RegisterMethod(kCimv2, L"Win32_NetworkAdapterConfiguration", L"EnableDHCP", EnableDHCP);
    for (const wchar_t* method : {L"SetWINSServer", L"SetDynamicDNSRegistration"})
        RegisterMethod(kCimv2, L"Win32_NetworkAdapterConfiguration", method, NotSupported);
}

}  // namespace WmiLayer
