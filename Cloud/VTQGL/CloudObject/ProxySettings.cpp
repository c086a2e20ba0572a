#include "CloudObject/ProxySettings.h"

#include <cstring>

#include "Helpers/FixedText.h"
#include "Secret.h"

CloudProxySettings::~CloudProxySettings() {
    plat::WipeSecret(AutoProxy.ProxyUserPassword);
    plat::WipeSecret(AutoProxyScript.ProxyUserPassword);
    plat::WipeSecret(ManualProxy.ProxyUserPassword);
}

void CloudProxySettings::ToProxyInfo(CloudProxyInfo* info) const {
    if (!info) return;
    std::memset(info, 0, sizeof *info);
    info->AutoProxyEnabled = AutoProxy.Enabled ? 1 : 0;
    info->AutoProxyPreferenceOrder = AutoProxy.PreferenceOrder;
    PutFixedText(AutoProxy.ProxyDomain, info->AutoProxyDomain);
    PutFixedText(AutoProxy.ProxyUserName, info->AutoProxyUserName);
    PutFixedText(AutoProxy.ProxyUserPassword, info->AutoProxyUserPassword);
    info->ScriptEnabled = AutoProxyScript.Enabled ? 1 : 0;
    info->ScriptPreferenceOrder = AutoProxyScript.PreferenceOrder;
    PutFixedText(AutoProxyScript.ProxyAutoConfigScriptURL, info->ProxyAutoConfigScriptURL);
    PutFixedText(AutoProxyScript.ProxyDomain, info->ScriptDomain);
    PutFixedText(AutoProxyScript.ProxyUserName, info->ScriptUserName);
    PutFixedText(AutoProxyScript.ProxyUserPassword, info->ScriptUserPassword);
    info->ManualEnabled = ManualProxy.Enabled ? 1 : 0;
    info->ManualPreferenceOrder = ManualProxy.PreferenceOrder;
    PutFixedText(ManualProxy.ProxyServerURL, info->ProxyServerURL);
    PutFixedText(ManualProxy.ProxyServerPort, info->ProxyServerPort);
    PutFixedText(ManualProxy.ProxyDomain, info->ManualDomain);
    PutFixedText(ManualProxy.ProxyUserName, info->ManualUserName);
    PutFixedText(ManualProxy.ProxyUserPassword, info->ManualUserPassword);
}

void CloudProxySettings::FromProxyInfo(const CloudProxyInfo* info) {
    if (!info) return;
    AutoProxy.Enabled = info->AutoProxyEnabled != 0;
    AutoProxy.PreferenceOrder = info->AutoProxyPreferenceOrder;
    AutoProxy.ProxyDomain = GetFixedText(info->AutoProxyDomain);
    AutoProxy.ProxyUserName = GetFixedText(info->AutoProxyUserName);
    AutoProxy.ProxyUserPassword = GetFixedText(info->AutoProxyUserPassword);
    AutoProxyScript.Enabled = info->ScriptEnabled != 0;
    AutoProxyScript.PreferenceOrder = info->ScriptPreferenceOrder;
    AutoProxyScript.ProxyAutoConfigScriptURL = GetFixedText(info->ProxyAutoConfigScriptURL);
    AutoProxyScript.ProxyDomain = GetFixedText(info->ScriptDomain);
    AutoProxyScript.ProxyUserName = GetFixedText(info->ScriptUserName);
    AutoProxyScript.ProxyUserPassword = GetFixedText(info->ScriptUserPassword);
    ManualProxy.Enabled = info->ManualEnabled != 0;
    ManualProxy.PreferenceOrder = info->ManualPreferenceOrder;
    ManualProxy.ProxyServerURL = GetFixedText(info->ProxyServerURL);
    ManualProxy.ProxyServerPort = GetFixedText(info->ProxyServerPort);
    ManualProxy.ProxyDomain = GetFixedText(info->ManualDomain);
    ManualProxy.ProxyUserName = GetFixedText(info->ManualUserName);
    ManualProxy.ProxyUserPassword = GetFixedText(info->ManualUserPassword);
}
