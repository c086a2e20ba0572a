// The plug-in initialisation document built from a provider record, and
// CCloudObject::Init over it.
//
//   <CloudVendorInitialization><VendorName Name="...">
//     vendor elements, <Credentials><CertificatePath/><CertificatePwd/></Credentials>,
//     <VendorURL/>, <Log><LogLevel/></Log>, <UserName/>, <UserPassword/>,
//     [<ProxyServer> ProxyServerURL ProxyDomain ProxyPassword ProxyUserName]   the account's own proxy
//     [<ProxyDetails> ProxyCount, <Proxy> PreferenceOrder ProxyDomain ProxyUserName ProxyPassword ProxyServerURL ...]
//   </VendorName></CloudVendorInitialization>
// Texts are escaped; no XML declaration. The document carries passwords: it
// is never logged and is wiped once handed over.
#include <algorithm>

#include "CloudObject/CloudObject.h"
#include "CloudObject/CloudProviderRecord.h"
#include "CloudObject/ProxySettings.h"
#include "Globals/CloudGlobals.h"
#include "Helpers/CloudHelpers.h"
#include "Secret.h"
#include "XmlNode.h"

namespace {

std::wstring Element(const wchar_t* name, const std::wstring& text) {
    return std::wstring(L"<") + name + L">" + XmlEscape(text) + L"</" + name + L">";
}

const wchar_t* VendorName(int vendorType) {
    switch (vendorType) {
        case kVendorAmazonS3:
            return L"AmazonS3";
        case kVendorAzure:
        case kVendorAzureVariant:
            return L"Azure";
        case kVendorIronMountain:
            return L"IronMountain";
        case kVendorFileSystem:
            return L"FileSystem";
        case kVendorWalrusS3:
            return L"WalrusS3";
        case kVendorOwnService:
            return L"VAZizoz";
        default:
            return nullptr;
    }
}

std::wstring VendorElements(const CCloudProviderRecord& record) {
    const std::wstring rrs = record.DestinationProperties == 1 ? L"1" : L"0";
    switch (record.VendorType) {
        case kVendorAmazonS3:
            return Element(L"BucketName", record.ContainerName) + Element(L"Region", record.Region) +
                   Element(L"RRS", rrs);
        case kVendorAzure:
        case kVendorAzureVariant:
            return Element(L"ContainerName", record.ContainerName);
        case kVendorFileSystem:
            // The plug-in takes its folder from CertificatePath.
            return Element(L"DestinationPath", L"C:\\Temp") +
                   Element(L"ApplyCreateFileFlags", std::to_wstring(GetNTFSCreationFlags()));
        case kVendorWalrusS3:
            return Element(L"BucketName", record.ContainerName) + Element(L"Region", record.Region) +
                   Element(L"RRS", rrs) + Element(L"UseOldDecoding", std::to_wstring(GetUseOldDecode())) +
                   Element(L"MaxPathForWalrus", std::to_wstring(GetMaxPathForWalrus())) +
                   Element(L"DoNotverifyObjectForWalrus", std::to_wstring(GetDoNotverifyObjectForWalrus()));
        case kVendorOwnService:
            return Element(L"ContainerName", record.ContainerName) + Element(L"Region", record.Region);
        default:
            return std::wstring();
    }
}

bool UsesProxy(const CCloudProviderRecord& record) { return (record.ProviderFlags & 1) == 0; }

std::wstring ProxyElement(uint32_t order, const std::wstring& domain, const std::wstring& user,
                          const std::wstring& password, const std::wstring& url) {
    return L"<Proxy>" + Element(L"PreferenceOrder", std::to_wstring(order)) + Element(L"ProxyDomain", domain) +
           Element(L"ProxyUserName", user) + Element(L"ProxyPassword", password) + Element(L"ProxyServerURL", url) +
           L"</Proxy>";
}

}  // namespace

std::wstring BuildProxyServerURL(const std::wstring& server, const std::wstring& port) {
    if (server.empty()) return std::wstring();
    std::wstring scheme = L"http://", rest = server;
    const size_t schemeEnd = server.find(L"://");
    if (schemeEnd != std::wstring::npos) {
        scheme = server.substr(0, schemeEnd + 3);
        rest = server.substr(schemeEnd + 3);
    }
    if (rest.find(L':') != std::wstring::npos || port.empty()) return scheme + rest;
    const size_t slash = rest.find(L'/');
    if (slash == std::wstring::npos) return scheme + rest + L":" + port;
    return scheme + rest.substr(0, slash) + L":" + port + rest.substr(slash);
}

int GetNTFSCreationFlags() {
    int value = GetConfigInt(L"VTQ_CONFIG", L"NTFSCreationFlags", 1);
    return value < 0 ? 1 : value;
}
int GetProxyScriptTimeLimit() {
    int value = GetConfigInt(L"VTQ_CONFIG", L"ProxyScriptTimeLimit", kDefaultProxyScriptTimeLimit);
    return value < 1 ? kDefaultProxyScriptTimeLimit : value;
}
int GetProxyScriptMemoryLimit() {
    int value = GetConfigInt(L"VTQ_CONFIG", L"ProxyScriptMemoryLimit", kDefaultProxyScriptMemoryLimit);
    return value < 1 ? kDefaultProxyScriptMemoryLimit : value;
}
int GetUseOldDecode() { return GetConfigInt(L"Eucalyptus_Config", L"UseOldDecode", 0) != 0 ? 1 : 0; }
int GetMaxPathForWalrus() {
    int value = GetConfigInt(L"Eucalyptus_Config", L"MaxPathForWalrus", 0);
    return value < 1 ? 0 : value;
}
int GetDoNotverifyObjectForWalrus() {
    return GetConfigInt(L"Eucalyptus_Config", L"DoNotverifyObjectForWalrus", 0) != 0 ? 1 : 0;
}

int CCloudObject::AddProxyDetails(const CloudProxySettings& proxy, const std::wstring& targetUrl,
                                  std::wstring* document) {
    static const std::wstring kEnd = L"</VendorName></CloudVendorInitialization>";
    if (document->size() < kEnd.size() || document->compare(document->size() - kEnd.size(), kEnd.size(), kEnd) != 0)
        return 0;
    try {
        int count = 0;
        std::wstring proxies;
        std::wstring server;
        if (proxy.AutoProxy.Enabled && AutoDetectProxy(targetUrl, &server) == 0) {
            proxies += ProxyElement(proxy.AutoProxy.PreferenceOrder, proxy.AutoProxy.ProxyDomain,
                                    proxy.AutoProxy.ProxyUserName, proxy.AutoProxy.ProxyUserPassword,
                                    BuildProxyServerURL(server, std::wstring()));
            ++count;
        }
        if (proxy.AutoProxyScript.Enabled &&
            GetProxyFromScript(targetUrl, proxy.AutoProxyScript.ProxyAutoConfigScriptURL, &server) == 0) {
            proxies += ProxyElement(proxy.AutoProxyScript.PreferenceOrder, proxy.AutoProxyScript.ProxyDomain,
                                    proxy.AutoProxyScript.ProxyUserName, proxy.AutoProxyScript.ProxyUserPassword,
                                    BuildProxyServerURL(server, std::wstring()));
            ++count;
        }
        if (proxy.ManualProxy.Enabled) {
            proxies +=
                ProxyElement(proxy.ManualProxy.PreferenceOrder, proxy.ManualProxy.ProxyDomain,
                             proxy.ManualProxy.ProxyUserName, proxy.ManualProxy.ProxyUserPassword,
                             BuildProxyServerURL(proxy.ManualProxy.ProxyServerURL, proxy.ManualProxy.ProxyServerPort));
            ++count;
        }
        std::wstring details =
            L"<ProxyDetails>" + Element(L"ProxyCount", std::to_wstring(count)) + proxies + L"</ProxyDetails>";
        document->insert(document->size() - kEnd.size(), details);
        plat::WipeSecret(details);
        plat::WipeSecret(proxies);
    } catch (...) {
        // The document stays as it was.
    }
    return 0;
}

int CCloudObject::BuildCloudVendorInitXML(const CCloudProviderRecord& record, const CloudProxySettings* proxy,
                                          std::wstring* document) {
    document->clear();
    try {
        std::wstring text = L"<CloudVendorInitialization><VendorName";
        if (const wchar_t* name = VendorName(record.VendorType)) text += std::wstring(L" Name=\"") + name + L"\"";
        text += L">";
        text += VendorElements(record);
        text += L"<Credentials>" + Element(L"CertificatePath", record.CertificatePath) +
                Element(L"CertificatePwd", record.CertificatePassword) + L"</Credentials>";
        text += Element(L"VendorURL", record.VendorURL);
        text += L"<Log>" + Element(L"LogLevel", std::to_wstring(GetDebugLevel())) + L"</Log>";
        text += Element(L"UserName", record.UserName);
        text += Element(L"UserPassword", record.UserPassword);
        if (UsesProxy(record) && !record.ProxyServerURL.empty()) {
            text += L"<ProxyServer>" +
                    Element(L"ProxyServerURL", BuildProxyServerURL(record.ProxyServerURL, record.ProxyServerPort)) +
                    Element(L"ProxyDomain", record.ProxyDomain) + Element(L"ProxyPassword", record.ProxyPassword) +
                    Element(L"ProxyUserName", record.ProxyUserName) + L"</ProxyServer>";
        }
        text += L"</VendorName></CloudVendorInitialization>";
        *document = std::move(text);
        if (proxy && UsesProxy(record)) {
            std::wstring target = record.VendorURL;
            if (target.find(L"://") == std::wstring::npos) target = L"http://" + target;
            AddProxyDetails(*proxy, target, document);
        }
        return 0;
    } catch (...) {
        LogAlways(L"BuildCloudVendorInitXML:Exception");
        return kCloudInternalFailure;
    }
}

int CCloudObject::Init(const CCloudProviderRecord& record) {
    CloudProxySettings proxy;
    proxy.AutoProxy.PreferenceOrder = 2;
    proxy.AutoProxyScript.PreferenceOrder = 1;
    proxy.ManualProxy.PreferenceOrder = 0;
    const bool withProxy = m_proxySource != nullptr;
    if (withProxy) m_proxySource->ReadProxyConfig(&proxy);
    std::wstring document;
    BuildCloudVendorInitXML(record, withProxy ? &proxy : nullptr, &document);
    int rc = InitWithDocument(record.VendorType, document);
    // The document holds the account's secrets: it does not outlive the call.
    plat::WipeSecret(document);
    return rc;
}
