// CloudProxySettings: the machine's proxy settings in memory and in their
// exported form, and IProxySettingsSource, where a cloud object reads them
// when it binds an account (the provider manager, from ProxyConfig.xml).
#pragma once

#include <cstdint>
#include <string>

#include "CloudGateRecords.h"

struct CloudProxySettings {
    struct Auto {
        bool Enabled = false;
        uint32_t PreferenceOrder = 0;
        std::wstring ProxyDomain, ProxyUserName, ProxyUserPassword;
    } AutoProxy;
    struct Script {
        bool Enabled = false;
        uint32_t PreferenceOrder = 0;
        std::wstring ProxyAutoConfigScriptURL, ProxyDomain, ProxyUserName, ProxyUserPassword;
    } AutoProxyScript;
    struct Manual {
        bool Enabled = false;
        uint32_t PreferenceOrder = 0;
        std::wstring ProxyServerURL, ProxyServerPort, ProxyDomain, ProxyUserName, ProxyUserPassword;
    } ManualProxy;

    CloudProxySettings() = default;
    ~CloudProxySettings();
    CloudProxySettings(const CloudProxySettings&) = default;
    CloudProxySettings& operator=(const CloudProxySettings&) = default;

    // Clears all 9,240 bytes, then copies every field; null is left alone.
    void ToProxyInfo(CloudProxyInfo* info) const;
    // Copies every field of the exported form; null changes nothing.
    void FromProxyInfo(const CloudProxyInfo* info);
};

class IProxySettingsSource {
public:
    // Always 0: a missing, unreadable or incomplete source leaves what was
    // read and enables automatic detection with preference order 1.
    virtual int ReadProxyConfig(CloudProxySettings* settings) = 0;

protected:
    ~IProxySettingsSource() = default;
};
