#include "WindowsFirewall.h"

#include <cstring>

#include "Com.h"
#include "SystemInfo.h"
#include "Text.h"

namespace {

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

const wchar_t* const kCurrentProfileFailed =
    L"get_CurrentProfile failed: 0x%08lx, root reason seems that: Windows Firewall/Internet Connection Sharing (ICS) "
    L"service do NOT start,Or Firewall don't exist!";

// The COM step of both initialisers: keeps the result; RPC_E_CHANGED_MODE
// goes on with the last result unchanged.
bool InitializeCom(DWORD model, HRESULT* comResult, HRESULT* lastResult, std::wstring* text, const wchar_t* failure) {
    *comResult = CoInitializeEx(nullptr, model);
    if (*comResult == RPC_E_CHANGED_MODE) return true;
    if (FAILED(*comResult)) {
        *lastResult = *comResult;
        *text = plat::Format(failure, Hex(*comResult));
        return false;
    }
    *lastResult = 0;
    return true;
}

// The wrapper's text, when there is one, into an error-text buffer.
void CopyText(const std::wstring& text, wchar_t* out) {
    if (!text.empty()) CopyFirewallText(text, out, kFirewallErrorTextChars);
}

}  // namespace

void CopyFirewallText(const std::wstring& text, wchar_t* out, size_t capacity) {
    if (!out || capacity == 0) return;
    const size_t n = std::min(text.size(), capacity - 1);
    std::wmemcpy(out, text.data(), n);
    out[n] = L'\0';
}

CWindowsFirewall::~CWindowsFirewall() {
    m_profile.reset();
    m_policy.reset();
    m_rule.reset();
    if (SUCCEEDED(m_comResult)) CoUninitialize();
}

HRESULT CWindowsFirewall::Fail(HRESULT hr, const std::wstring& text) {
    m_lastResult = hr;
    m_lastText = text;
    return hr;
}

// ---- Older family ------------------------------------------------------------

HRESULT CWindowsFirewall::WindowsFirewallInitialize() {
    m_lastText.clear();
    if (!InitializeCom(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, &m_comResult, &m_lastResult, &m_lastText,
                       L"WindowsFirewallInitialize: CoInitializeEx failed: 0x%08lx"))
        return m_lastResult;
    // The manager, its local policy and the current profile: what answers
    // only while the firewall runs.
    std::unique_ptr<plat::FirewallPolicy> profile;
    const HRESULT hr = plat::FirewallPolicy::Open(&profile);
    if (FAILED(hr)) return Fail(hr, plat::Format(kCurrentProfileFailed, Hex(hr)));
    m_profile = std::move(profile);
    m_lastResult = 0;
    return m_lastResult;
}

HRESULT CWindowsFirewall::WindowsFirewallAppIsEnabled(const std::wstring& path, BOOL* enabled) {
    if (!m_profile) return Fail(1, L"WindowsFirewallAppIsEnabled: you do not initialize the firewall profile");
    if (path.empty()) return Fail(1, L"WindowsFirewallAppIsEnabled: Application name is null");
    std::vector<plat::FirewallAuthorizedApp> apps;
    HRESULT hr = m_profile->ListAuthorizedApplications(&apps);
    if (FAILED(hr))
        return Fail(
            hr, plat::Format(
                    L"WindowsFirewallAppIsEnabled: fail to retrieve the authorized application collection : 0x%08lx",
                    Hex(hr)));
    plat::FirewallAuthorizedApp app;
    hr = m_profile->GetAuthorizedApplication(path, &app);
    if (FAILED(hr)) {
        // Not in the collection: simply not authorized.
        return Fail(0, plat::Format(L"WindowsFirewallAppIsEnabled: Authorized application %s is disabled in the "
                                    L"firewall : 0x%08lx",
                                    path.c_str(), 0u));
    }
    m_lastResult = 0;
    if (app.enabled) {
        if (enabled) *enabled = TRUE;
        m_lastText = plat::Format(
            L"WindowsFirewallAppIsEnabled: Authorized application %s is enabled in the firewall : "
            L"0x%08lx",
            path.c_str(), Hex(m_lastResult));
    } else {
        m_lastText = plat::Format(
            L"WindowsFirewallAppIsEnabled: Authorized application %s is disabled in the firewall "
            L": 0x%08lx",
            path.c_str(), Hex(m_lastResult));
    }
    return m_lastResult;
}

HRESULT CWindowsFirewall::WindowsFirewallAddApp(const std::wstring& path, const std::wstring& name) {
    if (!m_profile) return Fail(1, L"WindowsFirewallAddApp: you do not initialize the firewall profile");
    if (path.empty()) return Fail(1, L"WindowsFirewallAddApp: Application full path is null");
    if (name.empty()) return Fail(1, L"WindowsFirewallAddApp: Application file name is null");
    BOOL enabled = FALSE;
    HRESULT hr = WindowsFirewallAppIsEnabled(path, &enabled);
    if (FAILED(hr))
        return Fail(hr, plat::Format(L"WindowsFirewallAddApp: WindowsFirewallAppIsEnabled failed: 0x%08lx", Hex(hr)));
    if (enabled) return m_lastResult;
    plat::FirewallAuthorizedApp app;
    app.processImageFileName = path;
    app.name = name;
    hr = m_profile->AddAuthorizedApplication(app);
    if (FAILED(hr))
        return Fail(hr,
                    plat::Format(L"WindowsFirewallAddApp: fail to Add the application(%s) to the collection: 0x%08lx",
                                 path.c_str(), Hex(hr)));
    m_lastResult = 0;
    return m_lastResult;
}

HRESULT CWindowsFirewall::WindowsFirewallRemoveApp(const std::wstring& path) {
    if (!m_profile) return Fail(1, L"WindowsFirewallAddApp: you do not initialize the firewall profile");
    if (path.empty()) return Fail(1, L"WindowsFirewallAddApp: Application full path is null");
    BOOL enabled = FALSE;
    HRESULT hr = WindowsFirewallAppIsEnabled(path, &enabled);
    if (FAILED(hr))
        return Fail(hr, plat::Format(L"WindowsFirewallAddApp: WindowsFirewallAppIsEnabled failed: 0x%08lx", Hex(hr)));
    if (!enabled) return m_lastResult;
    hr = m_profile->RemoveAuthorizedApplication(path);
    if (FAILED(hr))
        return Fail(hr, plat::Format(L"WindowsFirewallAddApp: fail to Remove the application(%s) to the collection: "
                                     L"0x%08lx",
                                     path.c_str(), Hex(hr)));
    m_lastResult = 0;
    return m_lastResult;
}

// ---- Advanced policy ---------------------------------------------------------

HRESULT CWindowsFirewall::WFCOMInitialize() {
    m_lastText.clear();
    if (!InitializeCom(COINIT_APARTMENTTHREADED, &m_comResult, &m_lastResult, &m_lastText,
                       L"WFCOMInitialize: CoInitializeEx failed: 0x%08lx"))
        return m_lastResult;
    std::unique_ptr<plat::FirewallPolicy> policy;
    const HRESULT hr = plat::FirewallPolicy::Open(&policy);
    if (FAILED(hr)) return Fail(hr, plat::Format(L"WFCOMInitialize: CoCreateInstance failed: 0x%08lx", Hex(hr)));
    m_policy = std::move(policy);
    m_rule = std::make_unique<plat::FirewallRule>();
    m_lastResult = 0;
    return m_lastResult;
}

bool CWindowsFirewall::FindRule(const std::wstring& path, const std::wstring& name, plat::FirewallRule* found) {
    std::vector<plat::FirewallRule> rules;
    const HRESULT hr = m_policy->ListRules(&rules);
    if (FAILED(hr)) {
        Fail(1, plat::Format(L"WFCOMAppFirewallRuleExist: get_Rules failed: 0x%08lx\n", Hex(hr)));
        return false;
    }
    for (const plat::FirewallRule& r : rules) {
        if (plat::EqualsNoCase(r.name, name) && plat::EqualsNoCase(r.applicationName, path)) {
            if (found) *found = r;
            return true;
        }
    }
    return false;
}

BOOL CWindowsFirewall::WFCOMAppFirewallRuleExist(const std::wstring& path, const std::wstring& name) {
    const wchar_t* guard = !m_policy      ? L"WFCOMAppFirewallRuleExist: you do not initialize NetFwPolicy2"
                           : !m_rule      ? L"WFCOMAppFirewallRuleExist: you do not initialize INetFwRule"
                           : path.empty() ? L"WFCOMAppFirewallRuleExist: Application full path is null"
                                          : nullptr;
    if (guard) {
        Fail(1, guard);
        return FALSE;
    }
    return FindRule(path, name, nullptr) ? TRUE : FALSE;
}

HRESULT CWindowsFirewall::WFCOMAppFirewallRuleAllProfiles(const std::wstring& path, const std::wstring& name,
                                                          BOOL* all) {
    return WFCOMAppFirewallRuleCovers(path, name, NET_FW_PROFILE2_ALL, all);
}

HRESULT CWindowsFirewall::WFCOMAppFirewallRuleCovers(const std::wstring& path, const std::wstring& name, LONG profiles,
                                                     BOOL* covered) {
    if (!m_policy) return Fail(1, L"WFCOMRemoveAppFirewallRule: you do not initialize NetFwPolicy2");
    if (!m_rule) return Fail(1, L"WFCOMRemoveAppFirewallRule: you do not initialize INetFwRule");
    if (path.empty()) return Fail(1, L"WFCOMRemoveAppFirewallRule: Application full path is null");
    plat::FirewallRule rule;
    if (FindRule(path, name, &rule) && FirewallRuleCovers(rule.profiles, profiles) && covered) *covered = TRUE;
    return m_lastResult;
}

HRESULT CWindowsFirewall::WFCOMAddAppFirewallRule(const std::wstring& path, const std::wstring& name, LONG profiles,
                                                  const std::wstring& description) {
    m_lastResult = 0;
    if (!m_policy) return Fail(1, L"WFCOMAddAppFirewallRule: you do not initialize NetFwPolicy2");
    if (!m_rule) return Fail(1, L"WFCOMAddAppFirewallRule: you do not initialize INetFwRule");
    if (path.empty()) return Fail(1, L"WFCOMAddAppFirewallRule: Application full path is null");
    if (name.empty()) return Fail(1, L"WFCOMAddAppFirewallRule: the rule name is null");
    // The rule object's properties, in the order the interface takes them;
    // none of them can fail on this host's rule object.
    plat::FirewallRule& r = *m_rule;
    r.name = name;
    r.description = description;
    r.direction = NET_FW_RULE_DIR_IN;
    r.action = NET_FW_ACTION_ALLOW;
    r.applicationName = path;
    r.profiles = FirewallRuleProfiles(profiles);
    r.enabled = true;
    if (plat::FirewallPolicy::RulesHaveVersion2())
        r.edgeTraversalOptions = NET_FW_EDGE_TRAVERSAL_TYPE_DEFER_TO_APP;
    else
        r.edgeTraversal = true;
    const HRESULT hr = m_policy->AddRule(r);
    if (FAILED(hr))
        return Fail(hr,
                    plat::Format(L"Failed to add firewall rule to the firewall rules collection : 0x%08lx\n", Hex(hr)));
    m_lastText = L"Successfully added firewall rule !\n";
    return m_lastResult;
}

HRESULT CWindowsFirewall::WFCOMRemoveAppFirewallRule(const std::wstring& path, const std::wstring& name) {
    m_lastResult = 0;
    if (!m_policy) return Fail(1, L"WFCOMRemoveAppFirewallRule: you do not initialize NetFwPolicy2");
    if (!m_rule) return Fail(1, L"WFCOMRemoveAppFirewallRule: you do not initialize INetFwRule");
    if (path.empty()) return Fail(1, L"WFCOMRemoveAppFirewallRule: Application full path is null");
    if (name.empty()) return Fail(1, L"WFCOMRemoveAppFirewallRule: the rule name is null");
    std::vector<plat::FirewallRule> rules;
    HRESULT hr = m_policy->ListRules(&rules);
    if (FAILED(hr))
        return Fail(hr,
                    plat::Format(L"WFCOMAddAppFirewallRule: Failed to retrieve firewall rules collection : 0x%08lx\n",
                                 Hex(hr)));
    // The rules of this name and application alone: a rule of the same name
    // for another application stays.
    hr = S_OK;
    while (WFCOMAppFirewallRuleExist(path, name)) {
        hr = m_policy->RemoveRules(name, path);
        if (FAILED(hr)) break;
    }
    if (FAILED(hr))
        return Fail(
            hr, plat::Format(L"Failed to remove firewall rule to the firewall rules collection : 0x%08lx\n", Hex(hr)));
    m_lastResult = 0;
    return m_lastResult;
}

// ---- Composite operations -----------------------------------------------------

LONG FirewallRuleProfiles(LONG requested) { return requested == 0 ? NET_FW_PROFILE2_ALL : requested; }

bool FirewallRuleCovers(LONG ruleProfiles, LONG requested) {
    constexpr LONG kThree = NET_FW_PROFILE2_DOMAIN | NET_FW_PROFILE2_PRIVATE | NET_FW_PROFILE2_PUBLIC;
    const LONG wanted = FirewallRuleProfiles(requested) & kThree;
    return (ruleProfiles & wanted) == wanted;
}

BOOL IsAdvancedFirewallApi() {
    plat::OsVersionInfo v;
    if (!plat::GetOsVersion(&v)) return FALSE;
    // The product information call exists from 6.0 on; 6.0 itself (Vista,
    // Server 2008) keeps the older interface.
    if (v.majorVersion < 6) return FALSE;
    return v.majorVersion > 6 || v.minorVersion >= 1 ? TRUE : FALSE;
}

BOOL IsFirewallException(const std::wstring& path, const std::wstring& name, wchar_t* errorText) {
    return IsFirewallExceptionFor(path, name, NET_FW_PROFILE2_ALL, errorText);
}

BOOL IsFirewallExceptionFor(const std::wstring& path, const std::wstring& name, LONG profiles, wchar_t* errorText) {
    CWindowsFirewall fw;
    BOOL answer = FALSE;
    if (IsAdvancedFirewallApi()) {
        if (SUCCEEDED(fw.WFCOMInitialize())) {
            BOOL covered = FALSE;
            if (SUCCEEDED(fw.WFCOMAppFirewallRuleCovers(path, name, profiles, &covered))) answer = covered;
        }
    } else if (SUCCEEDED(fw.WindowsFirewallInitialize())) {
        BOOL enabled = FALSE;
        if (SUCCEEDED(fw.WindowsFirewallAppIsEnabled(path, &enabled))) answer = enabled;
    }
    CopyText(fw.LastText(), errorText);
    return answer;
}

BOOL AddFirewallException(const std::wstring& name, const std::wstring& path, LONG profiles, wchar_t* errorText) {
    CWindowsFirewall fw;
    bool ok = false;
    if (IsAdvancedFirewallApi()) {
        if (SUCCEEDED(fw.WFCOMInitialize())) {
            // The old rules go and the new one comes in one change of the
            // records and the table: a failure anywhere keeps the old rules.
            plat::FirewallPolicy* policy = fw.Policy();
            ok = SUCCEEDED(policy->Begin());
            if (ok && fw.WFCOMAppFirewallRuleExist(path, name))
                ok = SUCCEEDED(fw.WFCOMRemoveAppFirewallRule(path, name));
            if (ok) ok = SUCCEEDED(fw.WFCOMAddAppFirewallRule(path, name, profiles, path));
            if (ok) {
                const HRESULT hr = policy->Commit();
                ok = SUCCEEDED(hr);
                if (!ok) {
                    CopyText(plat::Format(L"Failed to add firewall rule to the firewall rules collection : 0x%08lx\n",
                                          Hex(hr)) +
                                 policy->LastErrorText(),
                             errorText);
                    return FALSE;
                }
            } else {
                policy->Rollback();
            }
        }
    } else if (SUCCEEDED(fw.WindowsFirewallInitialize())) {
        ok = SUCCEEDED(fw.WindowsFirewallAddApp(path, name));
    }
    if (!ok) CopyText(fw.LastText(), errorText);
    return ok ? TRUE : FALSE;
}

BOOL RemoveFirewallException(const std::wstring& path, const std::wstring& name, wchar_t* errorText) {
    CWindowsFirewall fw;
    bool ok = false;
    if (IsAdvancedFirewallApi()) {
        ok = SUCCEEDED(fw.WFCOMInitialize()) && SUCCEEDED(fw.WFCOMRemoveAppFirewallRule(path, name));
    } else {
        ok = SUCCEEDED(fw.WindowsFirewallInitialize()) && SUCCEEDED(fw.WindowsFirewallRemoveApp(path));
    }
    if (!ok) CopyText(fw.LastText(), errorText);
    return ok ? TRUE : FALSE;
}
