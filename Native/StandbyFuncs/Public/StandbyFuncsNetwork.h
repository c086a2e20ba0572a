// The standby functions' host network settings (libStandbyFuncs.so): the
// host's network adapters, their addresses, gateways and name servers read
// through the management instrumentation and the TCP/IP interface keys of
// the registry, and changed through the adapter configuration's methods.
// Readers take an adapter's device id, writers its name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "WinTypes.h"

#pragma GCC visibility push(default)

extern "C" {

// Device id -> adapter name: the adapters on the PCI bus, or, when there is
// none, the Ethernet adapters.
std::map<std::wstring, std::wstring> GetHostAdapterList();
DWORD GetHostMac(const std::wstring& deviceId, std::wstring& mac);
DWORD GetHostGatewaySetting(const std::wstring& deviceId, std::vector<std::wstring>& gateways);
DWORD GetHostIsDHCPEnabed(const std::wstring& deviceId, bool& dhcp);
// 13 (ERROR_INVALID_DATA) when the adapter has no configuration.
DWORD GetHostIPSetting(const std::wstring& deviceId, std::vector<std::wstring>& addresses,
                       std::vector<std::wstring>& subnets);
// 1 when the interface key cannot be read; 13 without a configuration.
DWORD GetHostDNSServerSetting(const std::wstring& deviceId, bool& automatic, std::vector<std::wstring>& servers);

// Writers: the method's return code; 1168 when no adapter has the name; 87
// for the empty input each one refuses.
DWORD SetHostWINSServer(const std::wstring& adapter, const std::wstring& primary, const std::wstring& secondary);
DWORD SetHostGateways(const std::wstring& adapter, const std::vector<std::wstring>& gateways,
                      const std::vector<uint16_t>& metrics);
DWORD SetHostDynamicDNSRegistration(const std::wstring& adapter, bool full, bool domain);
DWORD SetHostDNSSuffixSearchOrder(const std::wstring& adapter, const std::vector<std::wstring>& suffixes);
DWORD SetHostDNSServerSearchOrder(const std::wstring& adapter, const std::vector<std::wstring>& servers);
DWORD SetHostDNSDomain(const std::wstring& adapter, const std::wstring& domain);
DWORD EnableHostDNS(const std::wstring& adapter);
DWORD EnableHostStatic(const std::wstring& adapter, const std::vector<std::wstring>& addresses,
                       const std::vector<std::wstring>& masks);
DWORD EnableHostDHCP(const std::wstring& adapter);

}  // extern "C"

#pragma GCC visibility pop
