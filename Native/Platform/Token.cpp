#include "Token.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "ErrorResults.h"
#include "Secret.h"
#include "SystemInfo.h"
#include "Text.h"

#pragma GCC visibility pop

namespace plat {

namespace {

constexpr const char* kPamService = "nox";
const char* const kAdminGroups[] = {"sudo", "wheel", "admin"};

// Well-known privilege ids, as Windows numbers them.
struct PrivilegeName {
    const wchar_t* name;
    DWORD id;
};
constexpr PrivilegeName kPrivileges[] = {
    {L"SeCreateTokenPrivilege", 2},
    {L"SeAssignPrimaryTokenPrivilege", 3},
    {L"SeLockMemoryPrivilege", 4},
    {L"SeIncreaseQuotaPrivilege", 5},
    {L"SeMachineAccountPrivilege", 6},
    {L"SeTcbPrivilege", 7},
    {L"SeSecurityPrivilege", 8},
    {L"SeTakeOwnershipPrivilege", 9},
    {L"SeLoadDriverPrivilege", 10},
    {L"SeSystemProfilePrivilege", 11},
    {L"SeSystemtimePrivilege", 12},
    {L"SeProfileSingleProcessPrivilege", 13},
    {L"SeIncreaseBasePriorityPrivilege", 14},
    {L"SeCreatePagefilePrivilege", 15},
    {L"SeCreatePermanentPrivilege", 16},
    {L"SeBackupPrivilege", 17},
    {L"SeRestorePrivilege", 18},
    {L"SeShutdownPrivilege", 19},
    {L"SeDebugPrivilege", 20},
    {L"SeAuditPrivilege", 21},
    {L"SeSystemEnvironmentPrivilege", 22},
    {L"SeChangeNotifyPrivilege", 23},
    {L"SeRemoteShutdownPrivilege", 24},
    {L"SeUndockPrivilege", 25},
    {L"SeSyncAgentPrivilege", 26},
    {L"SeEnableDelegationPrivilege", 27},
    {L"SeManageVolumePrivilege", 28},
    {L"SeImpersonatePrivilege", 29},
    {L"SeCreateGlobalPrivilege", 30},
};

const PrivilegeName* FindPrivilege(const std::wstring& name) {
    for (const PrivilegeName& p : kPrivileges) {
        if (EqualsNoCase(name, p.name)) return &p;
    }
    return nullptr;
}

class TokenObject : public HandleObject {
public:
    TokenInfo info;

    // Privilege id -> enabled. Only held privileges have an entry.
    std::map<DWORD, bool> privileges;
    mutable std::mutex mu;

    void GrantDefaults() {
        // Every token may traverse folders; administrators hold the powerful ones.
        privileges[23] = true;
        if (!info.administrator) {
            privileges[19] = false;
            return;
        }
        for (const PrivilegeName& p : kPrivileges) privileges.emplace(p.id, false);
        privileges[29] = true;  // impersonate
        privileges[30] = true;  // create global objects
    }
};

std::shared_ptr<TokenObject> FindToken(HANDLE handle) { return LookupHandleAs<TokenObject>(handle); }

LUID NewLogonId() {
    static std::atomic<uint32_t> counter{0x3E8};
    LUID id;
    id.LowPart = counter.fetch_add(1) + 1;
    id.HighPart = static_cast<LONG>(::getpid());
    return id;
}

std::vector<unsigned> GroupsOfUser(const std::string& name, gid_t gid) {
    int n = 32;
    std::vector<gid_t> list;
    for (int attempt = 0; attempt < 8; ++attempt) {
        list.resize(static_cast<size_t>(n));
        int count = n;
        if (::getgrouplist(name.c_str(), gid, list.data(), &count) >= 0) {
            list.resize(static_cast<size_t>(count));
            break;
        }
        n = std::max(count, n * 2);
        list.clear();
    }
    return std::vector<unsigned>(list.begin(), list.end());
}

bool IsAdministrator(unsigned uid, unsigned gid, const std::vector<unsigned>& groups) {
    if (uid == 0) return true;
    for (const char* name : kAdminGroups) {
        struct group gr;
        struct group* found = nullptr;
        std::vector<char> buf(16384);
        int rc;
        // Groups with many members need a larger buffer.
        while ((rc = ::getgrnam_r(name, &gr, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 24))
            buf.resize(buf.size() * 4);
        if (rc != 0 || !found) continue;
        if (found->gr_gid == gid) return true;
        if (std::find(groups.begin(), groups.end(), static_cast<unsigned>(found->gr_gid)) != groups.end()) return true;
    }
    return false;
}

// ---- PAM ---------------------------------------------------------------------------------

struct ConversationData {
    const std::string* password;
};

int Converse(int count, const struct pam_message** messages, struct pam_response** responses, void* appData) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* data = static_cast<ConversationData*>(appData);
    auto* replies =
        static_cast<struct pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(struct pam_response)));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
            replies[i].resp = ::strdup(data->password->c_str());
            if (!replies[i].resp) {
                for (int j = 0; j < i; ++j) {
                    if (replies[j].resp) {
                        plat::WipeSecret(replies[j].resp, std::strlen(replies[j].resp));
                        std::free(replies[j].resp);
                    }
                }
                std::free(replies);
                return PAM_BUF_ERR;
            }
        }
        // Other prompts (echoed questions, information, errors) get no answer.
    }
    *responses = replies;
    return PAM_SUCCESS;
}

DWORD Win32FromPam(int rc) {
    switch (rc) {
        case PAM_SUCCESS:
            return ERROR_SUCCESS;
        case PAM_ACCT_EXPIRED:
            return ERROR_ACCOUNT_EXPIRED;
        case PAM_NEW_AUTHTOK_REQD:
        case PAM_AUTHTOK_EXPIRED:
            return ERROR_PASSWORD_MUST_CHANGE;
        case PAM_MAXTRIES:
            return ERROR_ACCOUNT_LOCKED_OUT;
        case PAM_PERM_DENIED:
            return ERROR_ACCOUNT_RESTRICTION;
        case PAM_BUF_ERR:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_LOGON_FAILURE;
    }
}

DWORD PamCheck(const std::string& user, const std::string& password) {
    ConversationData data{&password};
    struct pam_conv conv = {&Converse, &data};
    pam_handle_t* pamh = nullptr;
    int rc = ::pam_start(kPamService, user.c_str(), &conv, &pamh);
    if (rc != PAM_SUCCESS) {
        if (pamh) ::pam_end(pamh, rc);
        return ERROR_LOGON_FAILURE;
    }
    // Accounts without a password never log on, as Windows refuses blank
    // passwords for anything but the console.
    rc = ::pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    ::pam_end(pamh, rc);
    return Win32FromPam(rc);
}

bool IsLocalDomain(const std::wstring& domain) {
    return domain.empty() || domain == L"." || EqualsNoCase(domain, GetComputerName(false)) ||
           EqualsNoCase(domain, GetComputerName(true)) || EqualsNoCase(domain, L"localhost");
}

// The host account name for a Windows account.
std::string HostUserName(const std::wstring& user, const std::wstring& domain) {
    std::wstring name = user;
    const size_t at = name.find(L'@');
    if (domain.empty() && at != std::wstring::npos && IsLocalDomain(name.substr(at + 1))) name.resize(at);
    if (!IsLocalDomain(domain)) name = domain + L"\\" + name;
    return ToUtf8(name);
}

// ---- Thread identity -------------------------------------------------------------------

struct ThreadIdentity {
    std::shared_ptr<TokenObject> token;
    gid_t savedEgid = 0;
    std::vector<gid_t> savedGroups;
};
thread_local ThreadIdentity t_identity;

long RawSetresuid(long r, long e, long s) { return ::syscall(SYS_setresuid, r, e, s); }
long RawSetresgid(long r, long e, long s) { return ::syscall(SYS_setresgid, r, e, s); }
long RawSetgroups(size_t n, const gid_t* list) { return ::syscall(SYS_setgroups, n, list); }

std::vector<gid_t> CurrentGroups() {
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> list(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0) {
        n = ::getgroups(n, list.data());
        list.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return list;
}

uint64_t CapBit(int cap) { return uint64_t{1} << cap; }

// Sets the calling thread's effective capabilities to wanted ∩ permitted.
void SetThreadEffectiveCaps(uint64_t wanted) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    const uint64_t permitted = data[0].permitted | (uint64_t{data[1].permitted} << 32);
    const uint64_t effective = wanted & permitted;
    data[0].effective = static_cast<uint32_t>(effective);
    data[1].effective = static_cast<uint32_t>(effective >> 32);
    ::syscall(SYS_capset, &header, data);
}

uint64_t CapsOfPrivileges(const TokenObject& token) {
    std::lock_guard<std::mutex> lock(token.mu);
    auto enabled = [&](DWORD id) {
        auto it = token.privileges.find(id);
        return it != token.privileges.end() && it->second;
    };
    uint64_t caps = 0;
    if (enabled(17)) caps |= CapBit(CAP_DAC_READ_SEARCH);
    if (enabled(18)) caps |= CapBit(CAP_DAC_OVERRIDE) | CapBit(CAP_FOWNER) | CapBit(CAP_CHOWN);
    if (enabled(9)) caps |= CapBit(CAP_FOWNER) | CapBit(CAP_CHOWN);
    return caps;
}

DWORD RestoreThread(ThreadIdentity& id) {
    uid_t ruid, euid, suid;
    ::getresuid(&ruid, &euid, &suid);
    DWORD rc = ERROR_SUCCESS;
    // The user first: back at the process's own user the capabilities return,
    // which the groups need.
    if (RawSetresuid(-1, suid, -1) != 0) rc = LastHostError();
    if (RawSetgroups(id.savedGroups.size(), id.savedGroups.data()) != 0 && !rc) rc = LastHostError();
    if (RawSetresgid(-1, id.savedEgid, -1) != 0 && !rc) rc = LastHostError();
    id.token.reset();
    id.savedGroups.clear();
    return rc;
}

std::shared_ptr<TokenObject> MakeProcessToken() {
    auto t = std::make_shared<TokenObject>();
    uid_t ruid, euid, suid;
    ::getresuid(&ruid, &euid, &suid);
    gid_t rgid, egid, sgid;
    ::getresgid(&rgid, &egid, &sgid);
    t->info.uid = suid;
    t->info.gid = sgid;
    std::vector<gid_t> groups = t_identity.token ? t_identity.savedGroups : CurrentGroups();
    t->info.groups.assign(groups.begin(), groups.end());
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(suid, &pw, buf.data(), buf.size(), &found) == 0 && found) t->info.user = FromUtf8(found->pw_name);
    t->info.domain = L".";
    t->info.logonId = LUID{0x3E7, 0};  // the system's logon session
    t->info.administrator = IsAdministrator(t->info.uid, t->info.gid, t->info.groups);
    t->GrantDefaults();
    return t;
}

}  // namespace

DWORD LogonUser(const std::wstring& user, const std::wstring& domain, const std::wstring& password, DWORD logonType,
                HANDLE* token) {
    if (!token) return ERROR_INVALID_PARAMETER;
    *token = nullptr;
    if (user.empty()) return ERROR_LOGON_FAILURE;
    if (logonType == LOGON32_LOGON_NEW_CREDENTIALS) {
        // The caller's own identity (its impersonation's, else the process's)
        // in a logon session of its own; the account is only carried for
        // outbound connections, so nothing is checked here.
        const std::shared_ptr<TokenObject> caller = t_identity.token ? t_identity.token : MakeProcessToken();
        auto t = std::make_shared<TokenObject>();
        {
            std::lock_guard<std::mutex> g(caller->mu);
            t->info = caller->info;
            t->privileges = caller->privileges;
        }
        t->info.logonId = NewLogonId();
        *token = NewHandle(std::move(t));
        return ERROR_SUCCESS;
    }
    const std::string hostUser = HostUserName(user, domain);
    std::string secret = ToUtf8(password);
    DWORD rc = PamCheck(hostUser, secret);
    plat::WipeSecret(secret.data(), secret.size());
    if (rc) return rc;

    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(hostUser.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return ERROR_NO_SUCH_USER;
    auto t = std::make_shared<TokenObject>();
    t->info.uid = found->pw_uid;
    t->info.gid = found->pw_gid;
    t->info.groups = GroupsOfUser(hostUser, found->pw_gid);
    t->info.user = FromUtf8(found->pw_name);
    t->info.domain = domain.empty() ? std::wstring() : domain;
    t->info.logonId = NewLogonId();
    t->info.administrator = IsAdministrator(t->info.uid, t->info.gid, t->info.groups);
    t->GrantDefaults();
    (void)logonType;  // every other logon type checks the same password and account
    *token = NewHandle(std::move(t));
    return ERROR_SUCCESS;
}

DWORD MakeUserTokenByUid(unsigned uid, const std::wstring& domain, HANDLE* token) {
    if (!token) return ERROR_INVALID_PARAMETER;
    *token = nullptr;
    if (::geteuid() != 0) return ERROR_PRIVILEGE_NOT_HELD;
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return ERROR_NO_SUCH_USER;
    auto t = std::make_shared<TokenObject>();
    t->info.uid = found->pw_uid;
    t->info.gid = found->pw_gid;
    t->info.groups = GroupsOfUser(found->pw_name, found->pw_gid);
    t->info.user = FromUtf8(found->pw_name);
    t->info.domain = domain;
    t->info.logonId = NewLogonId();
    t->info.administrator = IsAdministrator(t->info.uid, t->info.gid, t->info.groups);
    t->GrantDefaults();
    *token = NewHandle(std::move(t));
    return ERROR_SUCCESS;
}

DWORD OpenProcessToken(HANDLE* token) {
    if (!token) return ERROR_INVALID_PARAMETER;
    // One object, so that privileges adjusted on it stay adjusted.
    static std::mutex mu;
    static std::shared_ptr<TokenObject>* process = nullptr;
    std::lock_guard<std::mutex> lock(mu);
    if (!process) process = new std::shared_ptr<TokenObject>(MakeProcessToken());
    *token = NewHandle(*process);
    return ERROR_SUCCESS;
}

DWORD OpenThreadToken(HANDLE* token) {
    if (!token) return ERROR_INVALID_PARAMETER;
    if (!t_identity.token) return ERROR_NO_TOKEN;
    *token = NewHandle(t_identity.token);
    return ERROR_SUCCESS;
}

DWORD GetTokenInfo(HANDLE token, TokenInfo* info) {
    auto t = FindToken(token);
    if (!t) return ERROR_INVALID_HANDLE;
    if (!info) return ERROR_INVALID_PARAMETER;
    *info = t->info;
    return ERROR_SUCCESS;
}

DWORD CheckTokenMembership(HANDLE token, const std::wstring& groupSid, bool* isMember) {
    if (!isMember) return ERROR_INVALID_PARAMETER;
    auto t = FindToken(token);
    if (!t) return ERROR_INVALID_HANDLE;
    if (EqualsNoCase(groupSid, kAdministratorsSid)) {
        *isMember = t->info.administrator;
    } else if (EqualsNoCase(groupSid, L"S-1-5-32-545") || EqualsNoCase(groupSid, L"S-1-1-0") ||
               EqualsNoCase(groupSid, L"S-1-5-11")) {
        *isMember = true;  // Users, Everyone, Authenticated Users
    } else if (groupSid.rfind(L"S-", 0) == 0) {
        *isMember = false;
    } else {
        return ERROR_INVALID_SID;
    }
    return ERROR_SUCCESS;
}

DWORD LookupPrivilegeValue(const std::wstring& name, LUID* luid) {
    if (!luid) return ERROR_INVALID_PARAMETER;
    const PrivilegeName* p = FindPrivilege(name);
    if (!p) return ERROR_NO_SUCH_PRIVILEGE;
    *luid = LUID{p->id, 0};
    return ERROR_SUCCESS;
}

DWORD AdjustTokenPrivilege(HANDLE token, const std::wstring& name, bool enable, bool* wasEnabled) {
    auto t = FindToken(token);
    if (!t) return ERROR_INVALID_HANDLE;
    const PrivilegeName* p = FindPrivilege(name);
    if (!p) return ERROR_NO_SUCH_PRIVILEGE;
    std::lock_guard<std::mutex> lock(t->mu);
    auto it = t->privileges.find(p->id);
    if (it == t->privileges.end()) {
        if (wasEnabled) *wasEnabled = false;
        return ERROR_NOT_ALL_ASSIGNED;
    }
    if (wasEnabled) *wasEnabled = it->second;
    it->second = enable;
    return ERROR_SUCCESS;
}

bool IsTokenPrivilegeEnabled(HANDLE token, const std::wstring& name) {
    auto t = FindToken(token);
    const PrivilegeName* p = FindPrivilege(name);
    if (!t || !p) return false;
    std::lock_guard<std::mutex> lock(t->mu);
    auto it = t->privileges.find(p->id);
    return it != t->privileges.end() && it->second;
}

DWORD ImpersonateToken(HANDLE token) {
    auto t = FindToken(token);
    if (!t) return ERROR_INVALID_HANDLE;
    if (t_identity.token) {
        DWORD rc = RestoreThread(t_identity);
        if (rc) return rc;
    }
    ThreadIdentity saved;
    gid_t rgid, egid, sgid;
    ::getresgid(&rgid, &egid, &sgid);
    saved.savedEgid = egid;
    saved.savedGroups = CurrentGroups();

    const std::vector<gid_t> groups(t->info.groups.begin(), t->info.groups.end());
    if (RawSetgroups(groups.size(), groups.data()) != 0) {
        const DWORD rc = errno == EPERM ? ERROR_PRIVILEGE_NOT_HELD : LastHostError();
        return rc;
    }
    if (RawSetresgid(-1, t->info.gid, -1) != 0) {
        const DWORD rc = errno == EPERM ? ERROR_PRIVILEGE_NOT_HELD : LastHostError();
        RestoreThread(saved);
        return rc;
    }
    if (RawSetresuid(-1, t->info.uid, -1) != 0) {
        const DWORD rc = errno == EPERM ? ERROR_PRIVILEGE_NOT_HELD : LastHostError();
        RestoreThread(saved);
        return rc;
    }
    if (t->info.uid != 0) SetThreadEffectiveCaps(CapsOfPrivileges(*t));
    saved.token = t;
    t_identity = std::move(saved);
    return ERROR_SUCCESS;
}

DWORD RevertThreadToSelf() {
    if (!t_identity.token) return ERROR_SUCCESS;
    return RestoreThread(t_identity);
}

bool IsThreadImpersonating() { return t_identity.token != nullptr; }

bool StartIdentityOfToken(HANDLE token, StartIdentity* identity) {
    const std::shared_ptr<TokenObject> t = FindToken(token);
    if (!t) return false;
    identity->uid = t->info.uid;
    identity->gid = t->info.gid;
    identity->groups = t->info.groups;
    identity->capabilities = t->info.uid == 0 ? 0 : CapsOfPrivileges(*t);
    return true;
}

ProcessIdentityScope::ProcessIdentityScope() {
    if (!IsThreadImpersonating()) return;
    if (OpenThreadToken(&token_) != ERROR_SUCCESS) {
        token_ = nullptr;
        return;
    }
    RevertThreadToSelf();
}

ProcessIdentityScope::~ProcessIdentityScope() {
    if (!token_) return;
    ImpersonateToken(token_);
    CloseHandle(token_);
}

}  // namespace plat

BOOL ImpersonateLoggedOnUser(HANDLE token) { return plat::TrueUnless(plat::ImpersonateToken(token)); }

BOOL RevertToSelf() { return plat::TrueUnless(plat::RevertThreadToSelf()); }
