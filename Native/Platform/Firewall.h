// The firewall: application exceptions of the older firewall manager (the
// authorized applications of the current profile) and rules of the advanced
// policy (name, application, profiles, direction, action, enabled,
// description, edge traversal).
//
// Records: the registry store keeps every record under the firewall policy
// key (kFirewallPolicyKey of HKLM, SharedAccess\Parameters\FirewallPolicy
// of the services key), one subkey per record named by its GUID, so that
// names and paths of any length fit:
//   FirewallRules\{id}: Name, Description, ApplicationName (REG_SZ);
//     Profiles, Direction, Action, Enabled, EdgeTraversal,
//     EdgeTraversalOptions (REG_DWORD); Order (REG_QWORD, the order of adding)
//   DomainProfile|StandardProfile\AuthorizedApplications\List\{id}:
//     ProcessImageFileName, Name (REG_SZ); Enabled, Scope, IpVersion, Order
// The current network location types are the setting CurrentProfiles
// (REG_DWORD, profile bits) of the policy key; without it the location is
// Public, Windows' answer for a network it could not identify. The older
// family's current profile is the Domain profile when Domain is among them,
// else the Standard profile.
//
// The host's mirror: the nftables table "inet nox_firewall" (and no other)
// is kept equal to the records through libnftables, in one nftables
// transaction: a base chain "input" (hook input, priority filter, policy
// accept) holding one rule per active record, `meta l4proto { tcp, udp }
// counter accept comment "<kind> {id}"` with kind "rule" (an enabled inbound
// allow rule one of whose profiles is current) or "app" (an enabled
// authorized application of the current profile). The policy is accept, so
// the table blocks nothing and its accepts take no packet past another
// table's drop: nftables cannot tell which program an inbound packet is for
// before a socket takes it, so the table shows the exceptions in force and
// counts the traffic while they are, and enforces nothing (README.md).
//
// Record and table change together: a change is made in a registry
// transaction, the table is compared with the records the transaction sees
// and rewritten where it disagrees, and only then is the transaction
// committed; a table that cannot be rewritten rolls the records back. Every
// opening compares the table with the committed records the same way, so a
// process killed between the two commits leaves nothing that the next
// opening does not mend. A table that agrees is never written, and opening
// makes no table while no record asks for a rule: opening the firewall, or a
// change that leaves the table as it was, leaves the host's ruleset as it was.
//
// The firewall runs when libnftables can read and change the table (root, a
// kernel with nf_tables; the right to change is asked with a checked, dropped
// batch): otherwise Open fails with
// HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE) and changes nothing.
// Several processes may change the firewall at once: the registry
// transaction's write lock orders them. One object serves one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Registry.h"
#include "WinTypes.h"

// NET_FW_PROFILE_TYPE (older family)
constexpr LONG NET_FW_PROFILE_DOMAIN = 0;
constexpr LONG NET_FW_PROFILE_STANDARD = 1;
// NET_FW_PROFILE_TYPE2 (profile bits of the advanced policy)
constexpr LONG NET_FW_PROFILE2_DOMAIN = 1;
constexpr LONG NET_FW_PROFILE2_PRIVATE = 2;
constexpr LONG NET_FW_PROFILE2_PUBLIC = 4;
constexpr LONG NET_FW_PROFILE2_ALL = 0x7FFFFFFF;
constexpr LONG NET_FW_RULE_DIR_IN = 1;
constexpr LONG NET_FW_RULE_DIR_OUT = 2;
constexpr LONG NET_FW_ACTION_BLOCK = 0;
constexpr LONG NET_FW_ACTION_ALLOW = 1;
constexpr LONG NET_FW_EDGE_TRAVERSAL_TYPE_DENY = 0;
constexpr LONG NET_FW_EDGE_TRAVERSAL_TYPE_ALLOW = 1;
constexpr LONG NET_FW_EDGE_TRAVERSAL_TYPE_DEFER_TO_APP = 2;
constexpr LONG NET_FW_EDGE_TRAVERSAL_TYPE_DEFER_TO_USER = 3;
constexpr LONG NET_FW_SCOPE_ALL = 0;
constexpr LONG NET_FW_IP_VERSION_ANY = 2;

namespace plat {

// An authorized application of the older family. A new one is enabled, for
// every address and IP version.
struct FirewallAuthorizedApp {
    std::wstring processImageFileName;
    std::wstring name;
    bool enabled = true;
    LONG scope = NET_FW_SCOPE_ALL;
    LONG ipVersion = NET_FW_IP_VERSION_ANY;
    std::wstring id;  // given by the layer when added
};

// A rule of the advanced policy, with the defaults of a new rule object:
// inbound, allow, every profile, disabled, no edge traversal.
struct FirewallRule {
    std::wstring name;
    std::wstring description;
    std::wstring applicationName;
    LONG profiles = NET_FW_PROFILE2_ALL;
    LONG direction = NET_FW_RULE_DIR_IN;
    LONG action = NET_FW_ACTION_ALLOW;
    bool enabled = false;
    bool edgeTraversal = false;
    LONG edgeTraversalOptions = NET_FW_EDGE_TRAVERSAL_TYPE_DENY;
    std::wstring id;  // given by the layer when added
};

// The firewall policy key of the registry store.
inline constexpr const wchar_t* kFirewallPolicyKey =
    L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy";
// The host's table.
inline constexpr const char* kFirewallTableFamily = "inet";
inline constexpr const char* kFirewallTableName = "nox_firewall";

class FirewallPolicy {
public:
    ~FirewallPolicy();
    FirewallPolicy(const FirewallPolicy&) = delete;
    FirewallPolicy& operator=(const FirewallPolicy&) = delete;

    // Opens the firewall; a table that disagrees with the records is
    // rewritten from them, one that agrees (or none, while no record asks
    // for a rule) is left as it is. S_OK; or
    // HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE) when libnftables cannot
    // read and change the table (LastErrorText says why).
    static HRESULT Open(std::unique_ptr<FirewallPolicy>* out);

    // The current network location types (profile bits).
    LONG CurrentProfileTypes();
    // The older family's current profile (NET_FW_PROFILE_DOMAIN or _STANDARD).
    LONG CurrentProfileType();
    // Sets the location types (bits of Domain, Private, Public; E_INVALIDARG
    // for none or others) and rewrites the table.
    HRESULT SetCurrentProfileTypes(LONG profiles);

    // Older family, current profile. Lookups compare paths without case.
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the path is not there.
    HRESULT GetAuthorizedApplication(const std::wstring& path, FirewallAuthorizedApp* app);
    // Adds the application, replacing one of the same path (E_INVALIDARG for
    // an empty path).
    HRESULT AddAuthorizedApplication(const FirewallAuthorizedApp& app);
    // S_OK, or HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when it was not there.
    HRESULT RemoveAuthorizedApplication(const std::wstring& path);
    HRESULT ListAuthorizedApplications(std::vector<FirewallAuthorizedApp>* apps);

    // Advanced policy: every rule, in the order they were added.
    HRESULT ListRules(std::vector<FirewallRule>* rules);
    // Adds the rule (E_INVALIDARG for an empty name); its id in *id (may be null).
    HRESULT AddRule(const FirewallRule& rule, std::wstring* id = nullptr);
    // Removes every rule of that name whose application is that path (both
    // compared without case; a rule of the same name for another application
    // stays). S_OK when one was removed, S_FALSE when none matched.
    HRESULT RemoveRules(const std::wstring& name, const std::wstring& applicationName);
    // Whether rule objects answer the second rule interface (edge traversal
    // options): they do on this host unless a test says otherwise.
    static bool RulesHaveVersion2();

    // A group of changes made at once: after Begin the changes wait for
    // Commit, which brings the table to the records and commits them together;
    // Rollback (or the object's end) drops them. Without Begin each change
    // commits on its own.
    HRESULT Begin();
    HRESULT Commit();
    void Rollback();

    // The last failure's text (libnftables' message, or the registry's code).
    const std::wstring& LastErrorText() const { return lastError_; }

    // Tests: the next n calls of AddRule or AddAuthorizedApplication fail with
    // E_FAIL before they change anything (0: none); and whether rule objects
    // answer the second interface.
    static void FailNextAddsForTesting(int n);
    static void SetRulesHaveVersion2ForTesting(bool yes);

private:
    FirewallPolicy() = default;
    HRESULT Run(const std::function<HRESULT()>& change);
    HRESULT OpenKey(const std::wstring& subKey, bool create, RegKey* key);
    // Compares the table with the records and rewrites it where they
    // disagree. changed: a record changed, so a missing table is made even
    // when it is to hold no rule; otherwise a missing table is made only for
    // records that ask for a rule.
    HRESULT Mirror(bool changed);
    // The table as nftables lists it without counters (*exists false and no
    // lines when there is none).
    HRESULT ReadTable(bool* exists, std::vector<std::string>* lines);
    HRESULT ApplyTable(const std::string& commands);
    HRESULT TableFailure(std::string error);

    HTRANSACTION txn_ = nullptr;
    bool explicit_ = false;
    std::wstring lastError_;
};

}  // namespace plat
