#include "Firewall.h"

#include <nftables/libnftables.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "Guid.h"
#include "ServiceControl.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

constexpr LONG kAllProfileBits = NET_FW_PROFILE2_DOMAIN | NET_FW_PROFILE2_PRIVATE | NET_FW_PROFILE2_PUBLIC;
constexpr const wchar_t* kRulesKey = L"FirewallRules";

std::atomic<int> g_failAdds{0};
std::atomic<bool> g_rulesVersion2{true};

HRESULT FromStatus(LSTATUS rc) { return HRESULT_FROM_WIN32(static_cast<DWORD>(rc)); }

bool TakeInjectedFailure() {
    int n = g_failAdds.load();
    while (n > 0) {
        if (g_failAdds.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

DWORD DwordOr(HKEY key, const wchar_t* name, DWORD fallback) {
    DWORD v = 0;
    return RegGetDword(key, name, &v) == ERROR_SUCCESS ? v : fallback;
}

std::wstring StringOr(HKEY key, const wchar_t* name) {
    std::wstring v;
    return RegGetString(key, name, &v) == ERROR_SUCCESS ? v : std::wstring();
}

uint64_t OrderOf(HKEY key) {
    uint64_t v = 0;
    return RegGetQword(key, L"Order", &v) == ERROR_SUCCESS ? v : 0;
}

// The names of a key's subkeys.
std::vector<std::wstring> SubkeysOf(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, cch);
    }
    return names;
}

// One nftables context whose output and errors are kept in buffers.
class NftContext {
public:
    NftContext() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
        if (ctx_) {
            nft_ctx_buffer_output(ctx_);
            nft_ctx_buffer_error(ctx_);
        }
    }
    ~NftContext() {
        if (ctx_) nft_ctx_free(ctx_);
    }
    NftContext(const NftContext&) = delete;
    NftContext& operator=(const NftContext&) = delete;

    // True when every command of the buffer was done (one transaction).
    bool Run(const std::string& commands, std::string* error) {
        if (!ctx_) {
            *error = "libnftables: no context";
            return false;
        }
        if (nft_run_cmd_from_buffer(ctx_, commands.c_str()) == 0) return true;
        const char* e = nft_ctx_get_error_buffer(ctx_);
        *error = e ? e : "libnftables: the commands failed";
        return false;
    }
    // The commands are only checked: the kernel evaluates the batch (and
    // refuses it without the right to change the ruleset) and drops it.
    void CheckOnly() {
        if (ctx_) nft_ctx_set_dry_run(ctx_, true);
    }
    // Listings leave out counters, so that they tell only what is configured.
    void Stateless() {
        if (ctx_) nft_ctx_output_set_flags(ctx_, nft_ctx_output_get_flags(ctx_) | NFT_CTX_OUTPUT_STATELESS);
    }
    std::string Output() const {
        const char* out = ctx_ ? nft_ctx_get_output_buffer(ctx_) : nullptr;
        return out ? out : "";
    }

private:
    nft_ctx* ctx_;
};

// The lines of a listing, each without its indentation; empty lines left out.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        size_t b = at, e = end;
        while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
        while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
        if (e > b) lines.push_back(text.substr(b, e - b));
        at = end + 1;
    }
    return lines;
}

}  // namespace

FirewallPolicy::~FirewallPolicy() { Rollback(); }

HRESULT FirewallPolicy::Open(std::unique_ptr<FirewallPolicy>* out) {
    std::unique_ptr<FirewallPolicy> p(new FirewallPolicy());
    // The check takes the registry's write lock, so that no other process
    // commits records between the read and the table; the table is
    // rewritten only when it disagrees with the records.
    HRESULT hr = p->Begin();
    if (SUCCEEDED(hr)) {
        hr = p->Mirror(false);
        p->Rollback();
    }
    if (FAILED(hr)) {
        if (out) *out = nullptr;
        return HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
    }
    if (out) *out = std::move(p);
    return S_OK;
}

HRESULT FirewallPolicy::OpenKey(const std::wstring& subKey, bool create, RegKey* key) {
    std::wstring path = kFirewallPolicyKey;
    if (!subKey.empty()) path += L"\\" + subKey;
    LSTATUS rc;
    if (create) {
        rc = txn_ ? RegCreateKeyTransactedW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                            key->put(), nullptr, txn_, nullptr)
                  : RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    key->put(), nullptr);
    } else {
        rc = txn_
                 ? RegOpenKeyTransactedW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, key->put(), txn_, nullptr)
                 : RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key->put());
    }
    return FromStatus(rc);
}

LONG FirewallPolicy::CurrentProfileTypes() {
    RegKey key;
    if (FAILED(OpenKey(L"", false, &key))) return NET_FW_PROFILE2_PUBLIC;
    const DWORD v = DwordOr(key.get(), L"CurrentProfiles", NET_FW_PROFILE2_PUBLIC);
    if (v == 0 || (v & ~static_cast<DWORD>(kAllProfileBits)) != 0) return NET_FW_PROFILE2_PUBLIC;
    return static_cast<LONG>(v);
}

LONG FirewallPolicy::CurrentProfileType() {
    return (CurrentProfileTypes() & NET_FW_PROFILE2_DOMAIN) ? NET_FW_PROFILE_DOMAIN : NET_FW_PROFILE_STANDARD;
}

HRESULT FirewallPolicy::SetCurrentProfileTypes(LONG profiles) {
    if (profiles == 0 || (profiles & ~kAllProfileBits) != 0) return E_INVALIDARG;
    return Run([&] {
        RegKey key;
        HRESULT hr = OpenKey(L"", true, &key);
        if (FAILED(hr)) return hr;
        return FromStatus(RegSetDword(key.get(), L"CurrentProfiles", static_cast<DWORD>(profiles)));
    });
}

namespace {

std::wstring AppsKeyOf(LONG profileType) {
    return std::wstring(profileType == NET_FW_PROFILE_DOMAIN ? L"DomainProfile" : L"StandardProfile") +
           L"\\AuthorizedApplications\\List";
}

// The entries of the list under base (open opens a key for reading), each read
// from its own subkey, in the order they were added: ties as the keys are
// listed. A list that is not there is an empty one.
template <class T, class Open, class Read>
HRESULT ListInOrder(const std::wstring& base, Open&& open, Read&& read, std::vector<T>* out) {
    RegKey list;
    HRESULT hr = open(base, &list);
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return S_OK;
    if (FAILED(hr)) return hr;
    std::vector<std::pair<uint64_t, T>> found;
    for (const std::wstring& id : SubkeysOf(list.get())) {
        RegKey k;
        if (FAILED(open(base + L"\\" + id, &k))) continue;
        found.emplace_back(OrderOf(k.get()), read(id, k.get()));
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& f : found) out->push_back(std::move(f.second));
    return S_OK;
}

}  // namespace

HRESULT FirewallPolicy::ListAuthorizedApplications(std::vector<FirewallAuthorizedApp>* apps) {
    apps->clear();
    const auto open = [this](const std::wstring& key, RegKey* k) { return OpenKey(key, false, k); };
    return ListInOrder(
        AppsKeyOf(CurrentProfileType()), open,
        [](const std::wstring& id, HKEY k) {
            FirewallAuthorizedApp app{};
            app.id = id;
            app.processImageFileName = StringOr(k, L"ProcessImageFileName");
            app.name = StringOr(k, L"Name");
            app.enabled = DwordOr(k, L"Enabled", 0) != 0;
            app.scope = static_cast<LONG>(DwordOr(k, L"Scope", NET_FW_SCOPE_ALL));
            app.ipVersion = static_cast<LONG>(DwordOr(k, L"IpVersion", NET_FW_IP_VERSION_ANY));
            return app;
        },
        apps);
}

HRESULT FirewallPolicy::GetAuthorizedApplication(const std::wstring& path, FirewallAuthorizedApp* app) {
    std::vector<FirewallAuthorizedApp> apps;
    HRESULT hr = ListAuthorizedApplications(&apps);
    if (FAILED(hr)) return hr;
    for (auto& a : apps) {
        if (EqualsNoCase(a.processImageFileName, path)) {
            if (app) *app = a;
            return S_OK;
        }
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

HRESULT FirewallPolicy::AddAuthorizedApplication(const FirewallAuthorizedApp& app) {
    if (app.processImageFileName.empty()) return E_INVALIDARG;
    if (TakeInjectedFailure()) return E_FAIL;
    return Run([&] {
        std::vector<FirewallAuthorizedApp> apps;
        HRESULT hr = ListAuthorizedApplications(&apps);
        if (FAILED(hr)) return hr;
        const std::wstring base = AppsKeyOf(CurrentProfileType());
        RegKey list;
        hr = OpenKey(base, true, &list);
        if (FAILED(hr)) return hr;
        uint64_t order = 0;
        for (auto& a : apps) {
            RegKey k;
            if (SUCCEEDED(OpenKey(base + L"\\" + a.id, false, &k))) order = std::max(order, OrderOf(k.get()));
            k.Close();
            if (EqualsNoCase(a.processImageFileName, app.processImageFileName)) {
                LSTATUS rc = RegDeleteTreeW(list.get(), a.id.c_str());
                if (rc != ERROR_SUCCESS) return FromStatus(rc);
            }
        }
        const std::wstring id = GuidToText(NewGuid(), GuidCase::kUpper, GuidBraces::kBraced);
        RegKey k;
        hr = OpenKey(base + L"\\" + id, true, &k);
        if (FAILED(hr)) return hr;
        LSTATUS rc = RegSetString(k.get(), L"ProcessImageFileName", app.processImageFileName);
        if (rc == ERROR_SUCCESS) rc = RegSetString(k.get(), L"Name", app.name);
        if (rc == ERROR_SUCCESS) rc = RegSetDword(k.get(), L"Enabled", app.enabled ? 1 : 0);
        if (rc == ERROR_SUCCESS) rc = RegSetDword(k.get(), L"Scope", static_cast<DWORD>(app.scope));
        if (rc == ERROR_SUCCESS) rc = RegSetDword(k.get(), L"IpVersion", static_cast<DWORD>(app.ipVersion));
        if (rc == ERROR_SUCCESS) rc = RegSetQword(k.get(), L"Order", order + 1);
        return FromStatus(rc);
    });
}

HRESULT FirewallPolicy::RemoveAuthorizedApplication(const std::wstring& path) {
    return Run([&] {
        FirewallAuthorizedApp app;
        HRESULT hr = GetAuthorizedApplication(path, &app);
        if (FAILED(hr)) return hr;
        RegKey list;
        hr = OpenKey(AppsKeyOf(CurrentProfileType()), false, &list);
        if (FAILED(hr)) return hr;
        LSTATUS rc = RegDeleteTreeW(list.get(), app.id.c_str());
        return FromStatus(rc);
    });
}

HRESULT FirewallPolicy::ListRules(std::vector<FirewallRule>* rules) {
    rules->clear();
    const auto open = [this](const std::wstring& key, RegKey* k) { return OpenKey(key, false, k); };
    return ListInOrder(
        kRulesKey, open,
        [](const std::wstring& id, HKEY k) {
            FirewallRule r{};
            r.id = id;
            r.name = StringOr(k, L"Name");
            r.description = StringOr(k, L"Description");
            r.applicationName = StringOr(k, L"ApplicationName");
            r.profiles = static_cast<LONG>(DwordOr(k, L"Profiles", NET_FW_PROFILE2_ALL));
            r.direction = static_cast<LONG>(DwordOr(k, L"Direction", NET_FW_RULE_DIR_IN));
            r.action = static_cast<LONG>(DwordOr(k, L"Action", NET_FW_ACTION_ALLOW));
            r.enabled = DwordOr(k, L"Enabled", 0) != 0;
            r.edgeTraversal = DwordOr(k, L"EdgeTraversal", 0) != 0;
            r.edgeTraversalOptions = static_cast<LONG>(DwordOr(k, L"EdgeTraversalOptions", 0));
            return r;
        },
        rules);
}

HRESULT FirewallPolicy::AddRule(const FirewallRule& rule, std::wstring* idOut) {
    if (rule.name.empty()) return E_INVALIDARG;
    if (TakeInjectedFailure()) return E_FAIL;
    return Run([&] {
        RegKey list;
        HRESULT hr = OpenKey(kRulesKey, true, &list);
        if (FAILED(hr)) return hr;
        uint64_t order = 0;
        for (const std::wstring& existing : SubkeysOf(list.get())) {
            RegKey k;
            if (SUCCEEDED(OpenKey(std::wstring(kRulesKey) + L"\\" + existing, false, &k)))
                order = std::max(order, OrderOf(k.get()));
        }
        const std::wstring id = GuidToText(NewGuid(), GuidCase::kUpper, GuidBraces::kBraced);
        RegKey k;
        hr = OpenKey(std::wstring(kRulesKey) + L"\\" + id, true, &k);
        if (FAILED(hr)) return hr;
        HKEY h = k.get();
        LSTATUS rc = RegSetString(h, L"Name", rule.name);
        if (rc == ERROR_SUCCESS) rc = RegSetString(h, L"Description", rule.description);
        if (rc == ERROR_SUCCESS) rc = RegSetString(h, L"ApplicationName", rule.applicationName);
        if (rc == ERROR_SUCCESS) rc = RegSetDword(h, L"Profiles", static_cast<DWORD>(rule.profiles));
        if (rc == ERROR_SUCCESS) rc = RegSetDword(h, L"Direction", static_cast<DWORD>(rule.direction));
        if (rc == ERROR_SUCCESS) rc = RegSetDword(h, L"Action", static_cast<DWORD>(rule.action));
        if (rc == ERROR_SUCCESS) rc = RegSetDword(h, L"Enabled", rule.enabled ? 1 : 0);
        if (rc == ERROR_SUCCESS) rc = RegSetDword(h, L"EdgeTraversal", rule.edgeTraversal ? 1 : 0);
        if (rc == ERROR_SUCCESS)
            rc = RegSetDword(h, L"EdgeTraversalOptions", static_cast<DWORD>(rule.edgeTraversalOptions));
        if (rc == ERROR_SUCCESS) rc = RegSetQword(h, L"Order", order + 1);
        if (rc == ERROR_SUCCESS && idOut) *idOut = id;
        return FromStatus(rc);
    });
}

HRESULT FirewallPolicy::RemoveRules(const std::wstring& name, const std::wstring& applicationName) {
    bool removed = false;
    HRESULT hr = Run([&] {
        std::vector<FirewallRule> rules;
        HRESULT r = ListRules(&rules);
        if (FAILED(r)) return r;
        RegKey list;
        r = OpenKey(kRulesKey, false, &list);
        if (r == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return S_OK;
        if (FAILED(r)) return r;
        for (const FirewallRule& rule : rules) {
            if (!EqualsNoCase(rule.name, name) || !EqualsNoCase(rule.applicationName, applicationName)) continue;
            LSTATUS rc = RegDeleteTreeW(list.get(), rule.id.c_str());
            if (rc != ERROR_SUCCESS) return FromStatus(rc);
            removed = true;
        }
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    return removed ? S_OK : S_FALSE;
}

bool FirewallPolicy::RulesHaveVersion2() { return g_rulesVersion2.load(); }

void FirewallPolicy::FailNextAddsForTesting(int n) { g_failAdds.store(n); }

void FirewallPolicy::SetRulesHaveVersion2ForTesting(bool yes) { g_rulesVersion2.store(yes); }

HRESULT FirewallPolicy::Begin() {
    if (txn_) return E_FAIL;
    txn_ = CreateTransaction();
    if (!txn_) {
        lastError_ = L"the registry transaction could not be started";
        return HRESULT_FROM_WIN32(GetLastError());
    }
    explicit_ = true;
    return S_OK;
}

HRESULT FirewallPolicy::Commit() {
    if (!txn_) return E_FAIL;
    HRESULT hr = Mirror(true);
    if (FAILED(hr)) {
        Rollback();
        return hr;
    }
    const bool committed = CommitTransaction(txn_) != FALSE;
    const DWORD error = committed ? 0 : GetLastError();
    CloseTransaction(txn_);
    txn_ = nullptr;
    explicit_ = false;
    if (!committed) {
        // The table shows what was not committed: back to the records as they stand.
        lastError_ = L"the registry transaction could not be committed";
        if (SUCCEEDED(Begin())) {
            (void)Mirror(false);
            Rollback();
        }
        return HRESULT_FROM_WIN32(error ? error : ERROR_REGISTRY_IO_FAILED);
    }
    return S_OK;
}

void FirewallPolicy::Rollback() {
    if (!txn_) return;
    RollbackTransaction(txn_);
    CloseTransaction(txn_);
    txn_ = nullptr;
    explicit_ = false;
}

HRESULT FirewallPolicy::Run(const std::function<HRESULT()>& change) {
    if (explicit_) return change();
    HRESULT hr = Begin();
    if (FAILED(hr)) return hr;
    hr = change();
    if (FAILED(hr)) {
        Rollback();
        return hr;
    }
    return Commit();
}

HRESULT FirewallPolicy::Mirror(bool changed) {
    std::vector<FirewallRule> rules;
    std::vector<FirewallAuthorizedApp> apps;
    HRESULT hr = ListRules(&rules);
    if (SUCCEEDED(hr)) hr = ListAuthorizedApplications(&apps);
    if (FAILED(hr)) {
        lastError_ = L"the firewall records could not be read";
        return hr;
    }
    const LONG current = CurrentProfileTypes();
    const std::string table = std::string(kFirewallTableFamily) + " " + kFirewallTableName;
    const std::string chainBody = "type filter hook input priority filter; policy accept;";
    // Made (so that the delete finds it), deleted and made anew in one
    // transaction: the table changes at once or not at all.
    std::string commands = "add table " + table + "\n" + "delete table " + table + "\n" + "add table " + table + "\n" +
                           "add chain " + table + " input { " + chainBody + " }\n";
    // The same table as nftables lists it without counters, line by line.
    std::vector<std::string> listing = {"table " + table + " {", "chain input {", chainBody};
    const auto addRule = [&](const char* kind, const std::wstring& id) {
        const std::string rule =
            std::string("meta l4proto { tcp, udp } counter accept comment \"") + kind + " " + ToUtf8(id) + "\"";
        commands += "add rule " + table + " input " + rule + "\n";
        listing.push_back(rule);
    };
    for (const FirewallRule& r : rules) {
        if (r.enabled && r.direction == NET_FW_RULE_DIR_IN && r.action == NET_FW_ACTION_ALLOW && (r.profiles & current))
            addRule("rule", r.id);
    }
    for (const FirewallAuthorizedApp& a : apps) {
        if (a.enabled) addRule("app", a.id);
    }
    listing.insert(listing.end(), {"}", "}"});
    const bool anyRule = listing.size() > 5;

    // Whether the ruleset may be changed at all, without changing it.
    {
        NftContext check;
        check.CheckOnly();
        std::string error;
        if (!check.Run(commands, &error)) return TableFailure(error);
    }
    bool exists = false;
    std::vector<std::string> shown;
    hr = ReadTable(&exists, &shown);
    if (FAILED(hr)) return hr;
    if (exists && shown == listing) return S_OK;
    // No table and no change asking for one: the host's ruleset stays untouched.
    if (!exists && !anyRule && !changed) return S_OK;
    return ApplyTable(commands);
}

HRESULT FirewallPolicy::ReadTable(bool* exists, std::vector<std::string>* lines) {
    *exists = false;
    lines->clear();
    std::string error;
    NftContext tables;
    if (!tables.Run(std::string("list tables ") + kFirewallTableFamily, &error)) return TableFailure(error);
    const std::string named = std::string("table ") + kFirewallTableFamily + " " + kFirewallTableName;
    bool found = false;
    for (const std::string& line : SplitLines(tables.Output())) found = found || line == named;
    if (!found) return S_OK;
    NftContext list;
    list.Stateless();
    if (!list.Run("list " + named, &error)) return TableFailure(error);
    *exists = true;
    *lines = SplitLines(list.Output());
    return S_OK;
}

HRESULT FirewallPolicy::TableFailure(std::string error) {
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    lastError_ = FromUtf8(error);
    return HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
}

HRESULT FirewallPolicy::ApplyTable(const std::string& commands) {
    NftContext nft;
    std::string error;
    if (nft.Run(commands, &error)) return S_OK;
    return TableFailure(error);
}

}  // namespace plat
