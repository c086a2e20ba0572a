#include "CloudObject/ProxySettings.h"

#include <cstring>

#include "Helpers/FixedText.h"
#include "Secret.h"

CloudProxySettings::~CloudProxySettings() {
    plat::WipeSecret(AutoProxy.ProxyUserPassword);
    plat::WipeSecret(AutoProxyScript.ProxyUserPassword);
    plat::WipeSecret(ManualProxy.ProxyUserPassword);
}

namespace {

// Each text of the settings beside its array in the exported structure.
template <class Settings, class Info, class Visit>
void ForEachProxyText(Settings& settings, Info& info, Visit visit) {
    visit(settings.AutoProxy.ProxyDomain, info.AutoProxyDomain);
    visit(settings.AutoProxy.ProxyUserName, info.AutoProxyUserName);
    visit(settings.AutoProxy.ProxyUserPassword, info.AutoProxyUserPassword);
    visit(settings.AutoProxyScript.ProxyAutoConfigScriptURL, info.ProxyAutoConfigScriptURL);
    visit(settings.AutoProxyScript.ProxyDomain, info.ScriptDomain);
    visit(settings.AutoProxyScript.ProxyUserName, info.ScriptUserName);
    visit(settings.AutoProxyScript.ProxyUserPassword, info.ScriptUserPassword);
    visit(settings.ManualProxy.ProxyServerURL, info.ProxyServerURL);
    visit(settings.ManualProxy.ProxyServerPort, info.ProxyServerPort);
    visit(settings.ManualProxy.ProxyDomain, info.ManualDomain);
    visit(settings.ManualProxy.ProxyUserName, info.ManualUserName);
    visit(settings.ManualProxy.ProxyUserPassword, info.ManualUserPassword);
}

}  // namespace

void CloudProxySettings::ToProxyInfo(CloudProxyInfo* info) const {
    if (!info) return;
    std::memset(info, 0, sizeof *info);
    info->AutoProxyEnabled = AutoProxy.Enabled ? 1 : 0;
    info->AutoProxyPreferenceOrder = AutoProxy.PreferenceOrder;
    info->ScriptEnabled = AutoProxyScript.Enabled ? 1 : 0;
    info->ScriptPreferenceOrder = AutoProxyScript.PreferenceOrder;
    info->ManualEnabled = ManualProxy.Enabled ? 1 : 0;
    info->ManualPreferenceOrder = ManualProxy.PreferenceOrder;
    ForEachProxyText(*this, *info, [](const std::wstring& text, auto& field) { PutFixedText(text, field); });
}

void CloudProxySettings::FromProxyInfo(const CloudProxyInfo* info) {
    if (!info) return;
    AutoProxy.Enabled = info->AutoProxyEnabled != 0;
    AutoProxy.PreferenceOrder = info->AutoProxyPreferenceOrder;
    AutoProxyScript.Enabled = info->ScriptEnabled != 0;
    AutoProxyScript.PreferenceOrder = info->ScriptPreferenceOrder;
    ManualProxy.Enabled = info->ManualEnabled != 0;
    ManualProxy.PreferenceOrder = info->ManualPreferenceOrder;
    ForEachProxyText(*this, *info, [](std::wstring& text, const auto& field) { text = GetFixedText(field); });
}
