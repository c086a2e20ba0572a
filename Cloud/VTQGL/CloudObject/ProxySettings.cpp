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

// The login texts of one kind of proxy beside their arrays.
template <class Proxy, class Domain, class User, class Password, class Visit>
void ForEachLoginText(Proxy& proxy, Domain& domain, User& user, Password& password, Visit& visit) {
    visit(proxy.ProxyDomain, domain);
    visit(proxy.ProxyUserName, user);
    visit(proxy.ProxyUserPassword, password);
}

// Each text of the settings beside its array in the exported structure.
template <class Settings, class Info, class Visit>
void ForEachProxyText(Settings& settings, Info& info, Visit visit) {
    ForEachLoginText(settings.AutoProxy, info.AutoProxyDomain, info.AutoProxyUserName, info.AutoProxyUserPassword,
                     visit);
    visit(settings.AutoProxyScript.ProxyAutoConfigScriptURL, info.ProxyAutoConfigScriptURL);
    ForEachLoginText(settings.AutoProxyScript, info.ScriptDomain, info.ScriptUserName, info.ScriptUserPassword, visit);
    visit(settings.ManualProxy.ProxyServerURL, info.ProxyServerURL);
    visit(settings.ManualProxy.ProxyServerPort, info.ProxyServerPort);
    ForEachLoginText(settings.ManualProxy, info.ManualDomain, info.ManualUserName, info.ManualUserPassword, visit);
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
