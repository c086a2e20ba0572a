#include "Network/NetworkSettings.h"

#include <functional>
#include <memory>

#include "Disks/WmiHostFacts.h"
#include "Errors.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "Registry.h"
#include "StandbyFuncsNetwork.h"

using WmiLayer::WmiObject;

namespace {

constexpr const wchar_t* kConfigClass = L"Win32_NetWorkAdapterConfiguration";
constexpr const wchar_t* kInterfaces = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

WmiObject FirstOf(WmiLayer::WmiEnumerator& e) {
    if (FAILED(e.Start())) return WmiObject();
    return WmiObject(e.Next());
}

struct KeyOwner {
    HKEY k = nullptr;
    ~KeyOwner() {
        if (k) RegCloseKey(k);
    }
};

DWORD GetRegistryMultiString(const std::wstring& keyPath, const wchar_t* value, std::vector<std::wstring>& out) {
    KeyOwner key;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key.k);
    if (rc == ERROR_SUCCESS) rc = plat::RegGetMultiString(key.k, value, &out);
    return static_cast<DWORD>(rc);
}

DWORD GetRegistryString(const std::wstring& keyPath, const wchar_t* value, std::wstring& out) {
    KeyOwner key;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key.k);
    if (rc == ERROR_SUCCESS) rc = plat::RegGetString(key.k, value, &out);
    if (out.size() > 259) out.resize(259);
    return static_cast<DWORD>(rc);
}

constexpr DWORD kCall = 0xFFFFFFFEu;  // the input passed its check: call the method

// Runs one writer: finds the adapter and its configuration, checks the
// input (verdict: kCall, or the answer without a call), then calls method
// with the parameters fill puts.
DWORD RunWriter(const std::wstring& adapter, const wchar_t* method, DWORD verdict,
                const std::function<void(WmiLayer::WmiInputParam&)>& fill) {
    WmiHostContext context;
    CNetworkAdapter a(context.Service(), adapter);
    if (!a.IsValid()) return ERROR_NOT_FOUND;
    CAdapterConfig config(context.Service(), a.DeviceID());
    if (verdict != kCall) return verdict;
    WmiLayer::WmiMethod m(context.Service(), kConfigClass, method);
    std::unique_ptr<WmiLayer::IWbemClassObject> input;
    if (fill) {
        input.reset(m.GetInputParam());
        WmiLayer::WmiInputParam params(input.release());
        fill(params);
        WmiLayer::WmiOutputParam out = m.Invoke(params, config.Object());
        if (out.IsRunning()) (void)out.WaitJobDone(500, 600000);
        return out.GetReturnCode();
    }
    WmiLayer::WmiOutputParam out = m.Invoke(nullptr, config.Object());
    if (out.IsRunning()) (void)out.WaitJobDone(500, 600000);
    return out.GetReturnCode();
}

// The work of a setter export: RunWriter between the export's begin line
// (begin with args) and its finish line (finish, which takes the code).
template <typename... Args>
DWORD LoggedWrite(const std::wstring& adapter, const wchar_t* method, DWORD verdict,
                  const std::function<void(WmiLayer::WmiInputParam&)>& fill, const wchar_t* finish,
                  const wchar_t* begin, const Args&... args) {
    return LoggedCall([&] { return RunWriter(adapter, method, verdict, fill); }, finish, begin, args...);
}

}  // namespace

CNetworkAdapter::CNetworkAdapter(const WmiLayer::WmiService& service, const std::wstring& name) : service_(service) {
    WmiLayer::WmiEnumerator e(service, L"Win32_NetworkAdapter");
    e.SetLikeFilter(L"Name", name);
    object_ = FirstOf(e);
}

CAdapterConfig::CAdapterConfig(const WmiLayer::WmiService& service, const std::wstring& deviceId) : service_(service) {
    WmiLayer::WmiAssociator a(service, L"Win32_NetworkAdapter.DeviceID='" + deviceId + L"'");
    a.SetResultClass(L"Win32_NetworkAdapterConfiguration");
    if (SUCCEEDED(a.Start())) object_ = WmiObject(a.Next());
}

extern "C" std::map<std::wstring, std::wstring> GetHostAdapterList() {
    return plat::GuardExport(
        kStandbyExports, std::map<std::wstring, std::wstring>(), [&]() -> std::map<std::wstring, std::wstring> {
            CModuleLog& log = GetModuleLog();
            log.Log(kLogInfo, 0, L"begin GetHostAdapterList");
            std::map<std::wstring, std::wstring> list;
            WmiHostContext context;
            std::vector<WmiObject> adapters;
            {
                WmiLayer::WmiEnumerator e(context.Service(), L"Win32_NetworkAdapter");
                e.SetLikeFilter(L"PNPDeviceID", L"PCI\\%");  // the prefix PCI\ (our filters take patterns unescaped)
                if (SUCCEEDED(e.Start()))
                    while (WmiLayer::IWbemClassObject* o = e.Next()) adapters.emplace_back(o);
            }
            if (adapters.empty()) {
                WmiLayer::WmiEnumerator e(context.Service(), L"Win32_NetworkAdapter");
                e.SetEqualFilter(L"AdapterTypeId", L"0");
                if (SUCCEEDED(e.Start()))
                    while (WmiLayer::IWbemClassObject* o = e.Next()) adapters.emplace_back(o);
            }
            for (const WmiObject& a : adapters) {
                const std::wstring id = a.GetProperty(L"DeviceID"), name = a.GetProperty(L"Name");
                list[id] = name;
                log.Log(kLogDetail, 0, L"Host network adapter: %s, %s", name.c_str(), id.c_str());
            }
            log.Log(kLogInfo, 0, L"finish GetHostAdapterList, get %d NetworkAdapter",
                    static_cast<int>(adapters.size()));
            return list;
        });
}

extern "C" DWORD GetHostMac(const std::wstring& deviceId, std::wstring& mac) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogInfo, 0, L"begin GetHostMac, deviceId=%s", deviceId.c_str());
        WmiHostContext context;
        CAdapterConfig config(context.Service(), deviceId);
        mac = config.IsValid() ? config.Object().GetProperty(L"MACAddress") : L"";
        log.Log(kLogInfo, 0, L"finish GetHostMac, mac=%s", mac.c_str());
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD GetHostIsDHCPEnabed(const std::wstring& deviceId, bool& dhcp) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogInfo, 0, L"GetHostIsDHCP begin");
        WmiHostContext context;
        CAdapterConfig config(context.Service(), deviceId);
        dhcp = config.IsValid() && config.Object().GetBoolProperty(L"DHCPEnabled", false);
        log.Log(kLogInfo, 0, L"finish GetHostIsDHCPEnabed, isDHCP=%d", dhcp ? 1 : 0);
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD GetHostIPSetting(const std::wstring& deviceId, std::vector<std::wstring>& addresses,
                                  std::vector<std::wstring>& subnets) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogInfo, 0, L"GetHostIP begin");
        addresses.clear();
        subnets.clear();
        WmiHostContext context;
        CAdapterConfig config(context.Service(), deviceId);
        if (!config.IsValid()) {
            log.Log(kLogError, ERROR_INVALID_DATA, L"fail to GetHostIP, id=%s", deviceId.c_str());
            return ERROR_INVALID_DATA;
        }
        addresses = config.Object().GetMultiValueProperty(L"IPAddress");
        subnets = config.Object().GetMultiValueProperty(L"IPSubnet");
        log.Log(kLogInfo, 0, L"finish GetHostIP, ip count=%d", static_cast<int>(addresses.size()));
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD GetHostGatewaySetting(const std::wstring& deviceId, std::vector<std::wstring>& gateways) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        log.Log(kLogInfo, 0, L"GetHostGateway begin");
        WmiHostContext context;
        CAdapterConfig config(context.Service(), deviceId);
        const std::wstring key =
            std::wstring(kInterfaces) + (config.IsValid() ? config.Object().GetProperty(L"SettingID") : L"");
        gateways.clear();
        DWORD rc = GetRegistryMultiString(key, L"DefaultGateway", gateways);
        if (rc == ERROR_SUCCESS) {
            std::vector<std::wstring> metricTexts;
            rc = GetRegistryMultiString(key, L"DefaultGatewayMetric", metricTexts);
            std::vector<uint16_t> metrics;
            for (const std::wstring& m : metricTexts)
                metrics.push_back(static_cast<uint16_t>(std::wcstoul(m.c_str(), nullptr, 10)));
        }
        if (rc != ERROR_SUCCESS)
            log.Log(kLogError, rc, L"fail to GetHostGateway, id=%s", deviceId.c_str());
        else
            log.Log(kLogInfo, 0, L"finish GetHostGateway, gateway count=%d", static_cast<int>(gateways.size()));
        return rc;
    });
}

extern "C" DWORD GetHostDNSServerSetting(const std::wstring& deviceId, bool& automatic,
                                         std::vector<std::wstring>& servers) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        WmiHostContext context;
        CAdapterConfig config(context.Service(), deviceId);
        const std::wstring key =
            std::wstring(kInterfaces) + (config.IsValid() ? config.Object().GetProperty(L"SettingID") : L"");
        std::wstring nameServer;
        DWORD rc = GetRegistryString(key, L"NameServer", nameServer);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"GetDNSServers fail to open reg key %s, ec=%u", key.c_str(), rc);
            rc = 1;
        } else if (nameServer.empty()) {
            automatic = true;
            if (!config.IsValid()) {
                rc = ERROR_INVALID_DATA;
            } else {
                (void)config.Object().GetProperty(L"DNSHostName");
                (void)config.Object().GetProperty(L"DNSDomain");
                servers = config.Object().GetMultiValueProperty(L"DNSServerSearchOrder");
                (void)config.Object().GetMultiValueProperty(L"DNSDomainSuffixSearchOrder");
            }
        } else {
            automatic = false;
            size_t i = 0;
            for (;;) {
                const size_t comma = nameServer.find(L',', i);
                servers.push_back(nameServer.substr(i, comma == std::wstring::npos ? std::wstring::npos : comma - i));
                if (comma == std::wstring::npos) break;
                i = comma + 1;
            }
        }
        if (rc != ERROR_SUCCESS)
            log.Log(kLogError, rc, L"fail to GetHostDNSServer, id=%s", deviceId.c_str());
        else
            log.Log(kLogInfo, 0, L"finish GetHostDNSServer, isAutoDNS=%d, count=%d", automatic ? 1 : 0,
                    static_cast<int>(servers.size()));
        return rc;
    });
}

extern "C" DWORD SetHostWINSServer(const std::wstring& adapter, const std::wstring& primary,
                                   const std::wstring& secondary) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        return LoggedWrite(
            adapter, L"SetWINSServer", primary.empty() ? ERROR_INVALID_PARAMETER : kCall,
            [&](WmiLayer::WmiInputParam& p) {
                p.PutValue(L"WINSPrimaryServer", primary);
                p.PutValue(L"WINSSecondaryServer", secondary);
            },
            L"finish SetHostWINSServer, ret=%u", L"begin SetHostWINSServer, adapter=%s, wins=%s, wins2=%s",
            adapter.c_str(), primary.c_str(), secondary.c_str());
    });
}

extern "C" DWORD SetHostGateways(const std::wstring& adapter, const std::vector<std::wstring>& gateways,
                                 const std::vector<uint16_t>& metrics) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        return LoggedWrite(
            adapter, L"SetGateways", gateways.empty() ? ERROR_INVALID_PARAMETER : kCall,
            [&](WmiLayer::WmiInputParam& p) {
                p.PutValue(L"DefaultIPGateway", gateways);
                if (!metrics.empty()) p.PutValue(L"GatewayCostMetric", metrics);
            },
            L"finish SetHostGateways, ret=%u", L"begin SetHostGateways, adapter=%s", adapter.c_str());
    });
}

extern "C" DWORD SetHostDynamicDNSRegistration(const std::wstring& adapter, bool full, bool domain) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        return LoggedWrite(
            adapter, L"SetDynamicDNSRegistration", kCall,
            [&](WmiLayer::WmiInputParam& p) {
                p.PutValue(L"FullDNSRegistrationEnabled", static_cast<int32_t>(full ? 1 : 0));
                p.PutValue(L"DomainDNSRegistrationEnabled", static_cast<int32_t>(domain ? 1 : 0));
            },
            L"finish SetHostDynamicDNSRegistration, ret=%u",
            L"begin SetHostDynamicDNSRegistration, adapter=%s, full=%d, domain=%d", adapter.c_str(), full ? 1 : 0,
            domain ? 1 : 0);
    });
}

extern "C" DWORD SetHostDNSSuffixSearchOrder(const std::wstring& adapter, const std::vector<std::wstring>& suffixes) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        return LoggedWrite(
            adapter, L"SetDNSSuffixSearchOrder", suffixes.empty() ? ERROR_SUCCESS : kCall,
            [&](WmiLayer::WmiInputParam& p) { p.PutValue(L"DNSDomainSuffixSearchOrder", suffixes); },
            L"finish SetHostDNSSuffixSearchOrder, ret=%u", L"begin SetHostDNSSuffixSearchOrder, adapter=%s",
            adapter.c_str());
    });
}

extern "C" DWORD SetHostDNSServerSearchOrder(const std::wstring& adapter, const std::vector<std::wstring>& servers) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        return LoggedWrite(
            adapter, L"SetDNSServerSearchOrder", kCall,
            [&](WmiLayer::WmiInputParam& p) { p.PutValue(L"DNSServerSearchOrder", servers); },
            L"finish SetHostDNSServerSearchOrder, ret=%u", L"begin SetHostDNSServerSearchOrder, adapter=%s",
            adapter.c_str());
    });
}

extern "C" DWORD SetHostDNSDomain(const std::wstring& adapter, const std::wstring& domain) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        return LoggedWrite(
            adapter, L"SetDNSDomain", domain.empty() ? ERROR_INVALID_PARAMETER : kCall,
            [&](WmiLayer::WmiInputParam& p) { p.PutValue(L"DNSDomain", domain); }, L"finish SetHostDNSDomain, ret=%u",
            L"begin SetHostDNSDomain, adapter=%s, dns=%s", adapter.c_str(), domain.c_str());
    });
}

extern "C" DWORD EnableHostDNS(const std::wstring& adapter) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        return LoggedWrite(adapter, L"EnableDNS", kCall, nullptr, L"finish EnableHostDNS, ret=%u",
                           L"begin EnableHostDNS, adapter=%s", adapter.c_str());
    });
}

extern "C" DWORD EnableHostStatic(const std::wstring& adapter, const std::vector<std::wstring>& addresses,
                                  const std::vector<std::wstring>& masks) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        return LoggedWrite(
            adapter, L"EnableStatic", addresses.empty() || masks.empty() ? ERROR_INVALID_PARAMETER : kCall,
            [&](WmiLayer::WmiInputParam& p) {
                p.PutValue(L"IPAddress", addresses);
                p.PutValue(L"SubNetMask", masks);
            },
            L"finish EnableHostStatic, ret=%u", L"begin EnableHostStatic, adapter=%s", adapter.c_str());
    });
}

extern "C" DWORD EnableHostDHCP(const std::wstring& adapter) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        return LoggedWrite(adapter, L"EnableDHCP", kCall, nullptr, L"fiish EnableHostDHCP, ret=%u",
                           L"begin EnableHostDHCP, adapter=%s", adapter.c_str());
    });
}
