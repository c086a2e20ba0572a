// The firewall's host table in tests: each test moves the test process into
// a network namespace of its own (so its nftables table starts absent and no
// other run sees it), reads the table back with the real nft, and compares
// it with what the registry records say it must hold. Needs root, nft
// (package nftables) and nf_tables in the kernel: FirewallTableUnusable()
// tells why not, and tests skip with that text.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ProcessStart.h"
#include "Registry.h"
#include "Text.h"

namespace nox_test {

constexpr const char* kNftProgram = "/usr/sbin/nft";

// Runs nft with the arguments; its exit code (-1 when it could not start).
inline int RunNft(const std::vector<std::wstring>& args, std::string* output) {
    plat::ProcessStart start;
    start.program = plat::FromUtf8(kNftProgram);
    start.args = args;
    DWORD exitCode = 0;
    std::string out;
    if (plat::RunCapturingOutput(start, &out, &exitCode) != 0) return -1;
    if (output) *output = out;
    return static_cast<int>(exitCode);
}

// The network namespace the test process started in (opened once).
inline int HostNetNamespace() {
    static const int fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    return fd;
}

// Moves the calling thread into a new, empty network namespace.
inline bool EnterFreshNetNamespace() {
    (void)HostNetNamespace();
    return ::unshare(CLONE_NEWNET) == 0;
}

// Empty when the tests can run here; else the reason for skipping them.
inline std::string FirewallTableUnusable() {
    if (::geteuid() != 0) return "needs root (network namespaces, nf_tables)";
    if (::access(kNftProgram, X_OK) != 0) return "needs nft (package nftables)";
    if (!EnterFreshNetNamespace()) return "cannot make a network namespace";
    std::string out;
    if (RunNft({L"list", L"ruleset"}, &out) != 0) return "nf_tables does not answer: " + out;
    return {};
}

// The host's ruleset, read from the host's namespace on a thread of its own.
inline std::string HostRuleset() {
    std::string out = "<unreadable>";
    std::thread reader([&] {
        if (::setns(HostNetNamespace(), CLONE_NEWNET) != 0) return;
        std::string text;
        if (RunNft({L"list", L"ruleset"}, &text) == 0) out = text;
    });
    reader.join();
    return out;
}

// The rules of the table as their comments ("rule {id}", "app {id}"),
// sorted; *exists tells whether the table is there at all.
inline std::vector<std::string> TableComments(bool* exists) {
    std::string json;
    const int rc = RunNft({L"-j", L"list", L"table", L"inet", L"nox_firewall"}, &json);
    if (exists) *exists = rc == 0;
    std::vector<std::string> comments;
    if (rc != 0) return comments;
    static const std::regex kComment("\"comment\": \"((rule|app) \\{[0-9A-F-]+\\})\"");
    for (std::sregex_iterator it(json.begin(), json.end(), kComment), end; it != end; ++it)
        comments.push_back((*it)[1].str());
    std::sort(comments.begin(), comments.end());
    return comments;
}

// What the records of the registry say the table must hold, in the same form.
inline std::vector<std::string> ExpectedComments() {
    const std::wstring policy = L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy";
    DWORD current = 4;
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, policy) == ERROR_SUCCESS) {
        DWORD v = 0;
        if (plat::RegGetDword(key.get(), L"CurrentProfiles", &v) == ERROR_SUCCESS && v != 0 && (v & ~7u) == 0)
            current = v;
    }
    const auto dword = [](HKEY k, const wchar_t* name) {
        DWORD v = 0;
        return plat::RegGetDword(k, name, &v) == ERROR_SUCCESS ? v : 0;
    };
    std::vector<std::string> expected;
    const auto each = [&](const std::wstring& list, const std::function<void(HKEY, const std::wstring&)>& fn) {
        plat::RegKey k;
        if (k.Open(HKEY_LOCAL_MACHINE, policy + L"\\" + list) != ERROR_SUCCESS) return;
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD cch = 256;
            if (RegEnumKeyExW(k.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            plat::RegKey item;
            if (item.Open(k.get(), std::wstring(name, cch)) == ERROR_SUCCESS) fn(item.get(), std::wstring(name, cch));
        }
    };
    each(L"FirewallRules", [&](HKEY k, const std::wstring& id) {
        if (dword(k, L"Enabled") && dword(k, L"Direction") == 1 && dword(k, L"Action") == 1 &&
            (dword(k, L"Profiles") & current))
            expected.push_back("rule " + plat::ToUtf8(id));
    });
    each(std::wstring(current & 1 ? L"DomainProfile" : L"StandardProfile") + L"\\AuthorizedApplications\\List",
         [&](HKEY k, const std::wstring& id) {
             if (dword(k, L"Enabled")) expected.push_back("app " + plat::ToUtf8(id));
         });
    std::sort(expected.begin(), expected.end());
    return expected;
}

// Forgets every firewall record (a test's fresh start).
inline void ClearFirewallRecords() {
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                         L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy");
}

}  // namespace nox_test
