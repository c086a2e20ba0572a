// The machine's proxy settings file (<Config>\ProxyConfig.xml; the settings
// themselves are in CloudObject/ProxySettings.h) and the vendor catalogue
// (<Config>\Providers.xml).
//
// ProxyConfig.xml:
//   <ProxyDetails>
//     <AutoProxy> Enabled PreferenceOrder ProxyDomain ProxyUserName ProxyUserPassword
//     <AutoProxyScript> Enabled PreferenceOrder ProxyAutoConfigScriptURL ProxyDomain ProxyUserName ProxyUserPassword
//     <ManualProxy> Enabled PreferenceOrder ProxyServerURL ProxyServerPort ProxyDomain ProxyUserName ProxyUserPassword
// Enabled is "1" or "0" (only "1" reads as enabled); passwords are stored in
// the cipher's text form, like the provider store's credentials. The file
// is written 0600 and as a whole (CCloudProviderManager::WriteProxyConfig).
//
// Providers.xml: <CloudProviders><Provider><CloudType/><Name/><BaseURL/>...;
// only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CloudObject/ProxySettings.h"

class CGLLog;

std::wstring GetProxyConfigPath();
std::wstring GetProviderCataloguePath();

struct CatalogueEntry {
    int32_t CloudType = 0;
    std::wstring Name;     // at most 254 characters
    std::wstring BaseURL;  // at most 1023 characters
};

// The vendors of Providers.xml in document order. exportName names the
// caller in the log lines. 0, or 410 when the file is missing, has no
// Provider element or its first provider cannot be read; reading stops at
// the first later provider that cannot be read.
int ReadProviderCatalogue(CGLLog* log, const std::wstring& exportName, std::vector<CatalogueEntry>* entries);
