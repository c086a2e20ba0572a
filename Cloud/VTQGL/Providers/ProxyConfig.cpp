#include "Providers/ProxyConfig.h"

#include <functional>

#include "Crypto/Crypto.h"
#include "Log/GLLog.h"
#include "Providers/CloudProviderManager.h"
#include "Providers/ProviderStore.h"
#include "Secret.h"
#include "Text.h"
#include "Xml.h"
#include "Xml/XmlParser.h"

namespace {

uint32_t ReadNumber(const std::wstring& text) {
    return static_cast<uint32_t>(plat::xml::ParseUnsignedValue(text, UINT32_MAX));
}

// One element of the file: its path, how its text is stored into the
// settings, and whether it is a password.
struct ProxyField {
    const wchar_t* path;
    std::function<void(CloudProxySettings&, const std::wstring&)> set;
    std::function<std::wstring(const CloudProxySettings&)> get;
    bool password;
};

#define PROXY_FLAG(part, field)                                                       \
    [](CloudProxySettings& s, const std::wstring& t) { s.part.field = (t == L"1"); }, \
        [](const CloudProxySettings& s) { return std::wstring(s.part.field ? L"1" : L"0"); }, false
#define PROXY_NUMBER(part, field)                                                       \
    [](CloudProxySettings& s, const std::wstring& t) { s.part.field = ReadNumber(t); }, \
        [](const CloudProxySettings& s) { return std::to_wstring(s.part.field); }, false
#define PROXY_TEXT(part, field, secret)                                     \
    [](CloudProxySettings& s, const std::wstring& t) { s.part.field = t; }, \
        [](const CloudProxySettings& s) { return s.part.field; }, secret

const std::vector<ProxyField>& ProxyFields() {
    static const std::vector<ProxyField> fields = {
        {L"/ProxyDetails/AutoProxy/Enabled", PROXY_FLAG(AutoProxy, Enabled)},
        {L"/ProxyDetails/AutoProxy/PreferenceOrder", PROXY_NUMBER(AutoProxy, PreferenceOrder)},
        {L"/ProxyDetails/AutoProxy/ProxyDomain", PROXY_TEXT(AutoProxy, ProxyDomain, false)},
        {L"/ProxyDetails/AutoProxy/ProxyUserName", PROXY_TEXT(AutoProxy, ProxyUserName, false)},
        {L"/ProxyDetails/AutoProxy/ProxyUserPassword", PROXY_TEXT(AutoProxy, ProxyUserPassword, true)},
        {L"/ProxyDetails/AutoProxyScript/Enabled", PROXY_FLAG(AutoProxyScript, Enabled)},
        {L"/ProxyDetails/AutoProxyScript/PreferenceOrder", PROXY_NUMBER(AutoProxyScript, PreferenceOrder)},
        {L"/ProxyDetails/AutoProxyScript/ProxyAutoConfigScriptURL",
         PROXY_TEXT(AutoProxyScript, ProxyAutoConfigScriptURL, false)},
        {L"/ProxyDetails/AutoProxyScript/ProxyDomain", PROXY_TEXT(AutoProxyScript, ProxyDomain, false)},
        {L"/ProxyDetails/AutoProxyScript/ProxyUserName", PROXY_TEXT(AutoProxyScript, ProxyUserName, false)},
        {L"/ProxyDetails/AutoProxyScript/ProxyUserPassword", PROXY_TEXT(AutoProxyScript, ProxyUserPassword, true)},
        {L"/ProxyDetails/ManualProxy/Enabled", PROXY_FLAG(ManualProxy, Enabled)},
        {L"/ProxyDetails/ManualProxy/PreferenceOrder", PROXY_NUMBER(ManualProxy, PreferenceOrder)},
        {L"/ProxyDetails/ManualProxy/ProxyServerURL", PROXY_TEXT(ManualProxy, ProxyServerURL, false)},
        {L"/ProxyDetails/ManualProxy/ProxyServerPort", PROXY_TEXT(ManualProxy, ProxyServerPort, false)},
        {L"/ProxyDetails/ManualProxy/ProxyDomain", PROXY_TEXT(ManualProxy, ProxyDomain, false)},
        {L"/ProxyDetails/ManualProxy/ProxyUserName", PROXY_TEXT(ManualProxy, ProxyUserName, false)},
        {L"/ProxyDetails/ManualProxy/ProxyUserPassword", PROXY_TEXT(ManualProxy, ProxyUserPassword, true)},
    };
    return fields;
}

}  // namespace

std::wstring GetProxyConfigPath() { return MakeConfigPath(L"ProxyConfig.xml"); }
std::wstring GetProviderCataloguePath() { return MakeConfigPath(L"Providers.xml"); }

int CCloudProviderManager::ReadProxyConfig(CloudProxySettings* settings) {
    CXMLParser parser(m_log);
    int rc;
    {
        ProviderMutexHold hold(*this);
        rc = parser.LoadFile(GetProxyConfigPath());
    }
    bool complete = false;
    if (rc != 0) {
        LogAlways(L"XMLParsing failed. RetVal = " + std::to_wstring(rc));
    } else {
        try {
            CCredentialCipher cipher(m_log);
            complete = true;
            for (const ProxyField& field : ProxyFields()) {
                std::unique_ptr<CXMLNodeData> node = parser.SelectSingleNode(field.path);
                if (!node) {
                    LogAlways(L"XMLParsing failed");
                    complete = false;
                    break;
                }
                if (field.password) {
                    std::wstring plain;
                    int code = cipher.Decrypt(node->text, &plain);
                    plat::WipeSecret(node->text);
                    if (code != 0) {
                        LogAlways(L"Decrypting password failed. ErrorCode: " + std::to_wstring(code));
                        complete = false;
                        break;
                    }
                    field.set(*settings, plain);
                    plat::WipeSecret(plain);
                } else {
                    field.set(*settings, node->text);
                }
            }
        } catch (const std::exception&) {
            LogAlways(L"XMLParsing failed");
            complete = false;
        }
    }
    if (!complete) {
        settings->AutoProxy.Enabled = true;
        settings->AutoProxy.PreferenceOrder = 1;
    }
    return 0;
}

int CCloudProviderManager::WriteProxyConfig(const CloudProxySettings& settings) {
    CXMLParser parser(m_log);
    int rc = parser.CreateDocument();
    xmlNode* root = nullptr;
    if (rc == 0) rc = parser.CreateElement(L"ProxyDetails", &root);
    static const wchar_t* const kParts[] = {L"AutoProxy", L"AutoProxyScript", L"ManualProxy"};
    const std::vector<ProxyField>& fields = ProxyFields();
    size_t next = 0;
    CCredentialCipher cipher(m_log);
    for (const wchar_t* partName : kParts) {
        if (rc != 0) break;
        xmlNode* part = nullptr;
        rc = parser.CreateElement(partName, &part);
        const std::wstring prefix = std::wstring(L"/ProxyDetails/") + partName + L"/";
        for (; rc == 0 && next < fields.size() && std::wstring(fields[next].path).rfind(prefix, 0) == 0; ++next) {
            const ProxyField& field = fields[next];
            std::wstring text = field.get(settings);
            if (field.password) {
                std::wstring encrypted;
                int code = cipher.Encrypt(text, &encrypted);
                plat::WipeSecret(text);
                if (code != 0) {
                    LogAlways(L"Encrypting password failed. ErrorCode: " + std::to_wstring(code));
                    return kProviderStoreFailure;
                }
                text = std::move(encrypted);
            }
            xmlNode* child = nullptr;
            rc = parser.CreateElementWithText(std::wstring(field.path).substr(prefix.size()), text, &child);
            if (rc == 0) rc = parser.AppendChild(part, child);
        }
        if (rc == 0) rc = parser.AppendChild(root, part);
    }
    if (rc != 0) {
        LogAlways(L"XMLParsing failed. RetVal = " + std::to_wstring(rc));
        return kProviderStoreFailure;
    }
    ProviderMutexHold hold(*this);
    if (parser.SaveToFile(GetProxyConfigPath(), root, 0600) != 0) return kProviderStoreFailure;
    return 0;
}

int ReadProviderCatalogue(CGLLog* log, const std::wstring& exportName, std::vector<CatalogueEntry>* entries) {
    auto logAlways = [log](const std::wstring& text) {
        if (log) log->LogAlways(text);
    };
    CXMLParser parser(log);
    if (parser.LoadFile(GetProviderCataloguePath()) != 0) {
        logAlways(exportName + L". InitParser call failed");
        return kProviderStoreFailure;
    }
    const int count = parser.GetNodeCount(L"/CloudProviders/Provider");
    if (count <= 0) {
        logAlways(exportName + L". FindNodeCount call failed");
        return kProviderStoreFailure;
    }
    // Each Provider element is read on its own; one that lacks an element
    // keeps the value of the provider before it.
    CatalogueEntry entry;
    auto readProvider = [&](const CXMLNodeData* node) {
        if (!node) return false;
        CXMLParser one(nullptr);
        if (one.LoadXML(node->xml) != 0) return false;
        if (auto type = one.SelectSingleNode(L"/Provider/CloudType"))
            entry.CloudType = static_cast<int32_t>(plat::xml::ParseUnsignedValue(type->text, UINT32_MAX));
        if (auto name = one.SelectSingleNode(L"/Provider/Name")) entry.Name = name->text.substr(0, 254);
        if (auto url = one.SelectSingleNode(L"/Provider/BaseURL")) entry.BaseURL = url->text.substr(0, 1023);
        return true;
    };
    std::unique_ptr<CXMLNodeData> node = parser.SelectNodes(L"/CloudProviders/Provider");
    if (!readProvider(node.get())) {
        logAlways(L"Setup issue. Either the Providers.xml file is missing or corrupted.");
        return kProviderStoreFailure;
    }
    entries->push_back(entry);
    while (entries->size() < static_cast<size_t>(count)) {
        node = parser.NextNode();
        if (!readProvider(node.get())) break;
        entries->push_back(entry);
    }
    return 0;
}
