// The firewall exception operations of the setup tools: a wrapper with one
// operation per firewall step over either interface family of the platform's
// firewall (the older manager's authorized applications of the current
// profile, or the advanced policy's rules), and three composite operations
// that each make their own wrapper and hand back a yes/no answer and a text.
//
// Every operation returns the wrapper's last result and leaves its message
// in the last text; a result of 0 or more is success. Nothing throws.
#pragma once

#include <memory>
#include <string>

#include "Firewall.h"
#include "WinTypes.h"

// The callers' error-text buffers hold this many wide characters.
constexpr size_t kFirewallErrorTextChars = 780;

class CWindowsFirewall {
public:
    CWindowsFirewall() = default;
    // Releases the interfaces and ends a successful COM initialisation.
    ~CWindowsFirewall();
    CWindowsFirewall(const CWindowsFirewall&) = delete;
    CWindowsFirewall& operator=(const CWindowsFirewall&) = delete;

    // Older family.
    HRESULT WindowsFirewallInitialize();
    // *enabled becomes TRUE when path is an enabled authorized application
    // (it is never cleared).
    HRESULT WindowsFirewallAppIsEnabled(const std::wstring& path, BOOL* enabled);
    HRESULT WindowsFirewallAddApp(const std::wstring& path, const std::wstring& name);
    HRESULT WindowsFirewallRemoveApp(const std::wstring& path);

    // Advanced policy.
    HRESULT WFCOMInitialize();
    BOOL WFCOMAppFirewallRuleExist(const std::wstring& path, const std::wstring& name);
    // *all becomes TRUE when the first rule of that name and application
    // covers the Domain, Private and Public profiles.
    HRESULT WFCOMAppFirewallRuleAllProfiles(const std::wstring& path, const std::wstring& name, BOOL* all);
    // *covered becomes TRUE when the first rule of that name and application
    // gives what an add for the profile bits would (FirewallRuleCovers).
    HRESULT WFCOMAppFirewallRuleCovers(const std::wstring& path, const std::wstring& name, LONG profiles,
                                       BOOL* covered);
    HRESULT WFCOMAddAppFirewallRule(const std::wstring& path, const std::wstring& name, LONG profiles,
                                    const std::wstring& description);
    HRESULT WFCOMRemoveAppFirewallRule(const std::wstring& path, const std::wstring& name);

    const std::wstring& LastText() const { return m_lastText; }
    HRESULT LastResult() const { return m_lastResult; }
    // The advanced policy once WFCOMInitialize succeeded (null before): the
    // composite add groups its removal and its add on it.
    plat::FirewallPolicy* Policy() { return m_policy.get(); }

private:
    // Enumerates the rules: the first of that name and application, or false.
    bool FindRule(const std::wstring& path, const std::wstring& name, plat::FirewallRule* found);
    HRESULT Fail(HRESULT hr, const std::wstring& text);

    std::wstring m_lastText;
    HRESULT m_lastResult = 0;
    HRESULT m_comResult = E_FAIL;
    std::unique_ptr<plat::FirewallPolicy> m_profile;
    std::unique_ptr<plat::FirewallPolicy> m_policy;
    std::unique_ptr<plat::FirewallRule> m_rule;
};

// Copies text into a caller's buffer of capacity wide characters, cut to
// fit and ended; nothing for a null buffer or no capacity.
void CopyFirewallText(const std::wstring& text, wchar_t* out, size_t capacity);

// The profile rule that an add and the question whether it is still to be
// made share. An add asked for profile bits gives its rule
// FirewallRuleProfiles(bits): 0 (no choice made) and NET_FW_PROFILE2_ALL are
// every profile. A rule covers an add for bits when it already holds every
// one of the Domain, Private and Public profiles that add would give.
LONG FirewallRuleProfiles(LONG requested);
bool FirewallRuleCovers(LONG ruleProfiles, LONG requested);

// TRUE to use the advanced policy: Windows 6.1 (7, Server 2008 R2) and later.
BOOL IsAdvancedFirewallApi();
// TRUE when the application already is an exception: with the advanced
// policy a rule of that name for that application on all three profiles;
// with the older family an enabled authorized application of the current
// profile. The wrapper's text goes to errorText in every case.
BOOL IsFirewallException(const std::wstring& path, const std::wstring& name, wchar_t* errorText);
// The same question for an add of the profile bits: with the advanced policy
// the rule must cover them (FirewallRuleCovers); the older family has no
// profile bits and answers as above.
BOOL IsFirewallExceptionFor(const std::wstring& path, const std::wstring& name, LONG profiles, wchar_t* errorText);
// Adds the exception. With the advanced policy the rules of that name and
// application are replaced by one for the profile bits in one change: a
// failed add leaves the old rules. The text goes to errorText on failure.
BOOL AddFirewallException(const std::wstring& name, const std::wstring& path, LONG profiles, wchar_t* errorText);
// Removes the exception (TRUE also when there was nothing to remove).
BOOL RemoveFirewallException(const std::wstring& path, const std::wstring& name, wchar_t* errorText);
