// Logon tokens of host accounts and per-thread impersonation.
//
// A token stands for one logged-on account: its user and group ids, its name,
// a logon id unique to the logon and a set of privileges. Tokens are reached
// through HANDLEs (Handle.h) and closed with CloseHandle.
//
// Logon: the account's password is checked through PAM, service "nox"
// (authentication and account management; no session is opened). A host
// without /etc/pam.d/nox applies its "other" policy, which on Debian is the
// common-auth / common-account stack (local shadow users). A domain of ".",
// "" or this machine's name means a local account; any other domain is passed
// to PAM as "DOMAIN\user", the form winbind-joined hosts know.
//
// Administrators (the built-in group S-1-5-32-544) are root and the members
// of the host groups "sudo", "wheel" and "admin" (those that exist). An
// administrator's token holds the backup, restore, security, take-ownership,
// TCB and debug privileges (disabled until enabled); other tokens hold none
// of them.
//
// Impersonation is per thread: the calling thread's effective user, group and
// supplementary groups become the token's (raw setresuid/setresgid/setgroups
// system calls, which change only the calling thread), so files it creates
// belong to that user while other threads keep the process's identity. The
// process must be root (CAP_SETUID/CAP_SETGID) to impersonate anyone else.
// Privileges enabled on the token keep their host capabilities on the
// impersonating thread: SeBackupPrivilege -> CAP_DAC_READ_SEARCH,
// SeRestorePrivilege -> CAP_DAC_OVERRIDE, CAP_FOWNER and CAP_CHOWN,
// SeTakeOwnershipPrivilege -> CAP_FOWNER and CAP_CHOWN. Without them the
// thread has exactly the user's file access.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Handle.h"
#include "WinTypes.h"

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
static_assert(sizeof(LUID) == 8);

constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
constexpr DWORD LOGON32_LOGON_NETWORK = 3;
constexpr DWORD LOGON32_LOGON_BATCH = 4;
constexpr DWORD LOGON32_LOGON_SERVICE = 5;
constexpr DWORD LOGON32_LOGON_NETWORK_CLEARTEXT = 8;
constexpr DWORD LOGON32_LOGON_NEW_CREDENTIALS = 9;
constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

inline constexpr const wchar_t* SE_BACKUP_NAME = L"SeBackupPrivilege";
inline constexpr const wchar_t* SE_RESTORE_NAME = L"SeRestorePrivilege";
inline constexpr const wchar_t* SE_SECURITY_NAME = L"SeSecurityPrivilege";
inline constexpr const wchar_t* SE_TAKE_OWNERSHIP_NAME = L"SeTakeOwnershipPrivilege";
inline constexpr const wchar_t* SE_TCB_NAME = L"SeTcbPrivilege";
inline constexpr const wchar_t* SE_DEBUG_NAME = L"SeDebugPrivilege";
inline constexpr const wchar_t* SE_CHANGE_NOTIFY_NAME = L"SeChangeNotifyPrivilege";

// The SID text of the built-in Administrators group.
inline constexpr const wchar_t* kAdministratorsSid = L"S-1-5-32-544";

namespace plat {

// The facts of a token.
struct TokenInfo {
    unsigned uid = 0;
    unsigned gid = 0;
    std::vector<unsigned> groups;  // supplementary groups
    std::wstring user;             // host user name
    std::wstring domain;           // as given at logon ("." for local)
    LUID logonId{};
    bool administrator = false;
};

// Checks the password and makes a token. ERROR_LOGON_FAILURE (1326) for an
// unknown user or a wrong password; ERROR_ACCOUNT_DISABLED, ERROR_ACCOUNT_EXPIRED,
// ERROR_PASSWORD_MUST_CHANGE, ERROR_ACCOUNT_LOCKED_OUT or ERROR_ACCOUNT_RESTRICTION
// when PAM refuses the account; ERROR_INVALID_PARAMETER for a null user.
// The password is never kept or logged. LOGON32_LOGON_NEW_CREDENTIALS checks
// nothing: the token is the caller's identity (its impersonation's, else the
// process's) in a new logon session, whose connections are its own.
DWORD LogonUser(const std::wstring& user, const std::wstring& domain, const std::wstring& password, DWORD logonType,
                HANDLE* token);
// A token of a logged-on host account by its user id, made without its
// password (the counterpart of a terminal session's user token). Only a
// process acting as the system (euid 0) may make one: ERROR_PRIVILEGE_NOT_HELD
// otherwise; ERROR_NO_SUCH_USER for an unknown id.
DWORD MakeUserTokenByUid(unsigned uid, const std::wstring& domain, HANDLE* token);
// A token of the process's own identity (OpenProcessToken).
DWORD OpenProcessToken(HANDLE* token);
// A new handle to the token the calling thread impersonates; ERROR_NO_TOKEN
// when it does not impersonate.
DWORD OpenThreadToken(HANDLE* token);
DWORD GetTokenInfo(HANDLE token, TokenInfo* info);
// CheckTokenMembership for a group SID text (kAdministratorsSid, or
// "S-1-5-32-545" Users, which every token is a member of).
DWORD CheckTokenMembership(HANDLE token, const std::wstring& groupSid, bool* isMember);

// LookupPrivilegeValue: the locally unique id of a privilege name;
// ERROR_NO_SUCH_PRIVILEGE for an unknown name.
DWORD LookupPrivilegeValue(const std::wstring& name, LUID* luid);
// AdjustTokenPrivileges for one privilege. ERROR_NOT_ALL_ASSIGNED when the token
// does not hold it (as Windows reports it, after a "successful" call).
// *wasEnabled, when given, receives the previous state.
DWORD AdjustTokenPrivilege(HANDLE token, const std::wstring& name, bool enable, bool* wasEnabled = nullptr);
// True when the token holds the privilege and it is enabled.
bool IsTokenPrivilegeEnabled(HANDLE token, const std::wstring& name);

// Makes the calling thread act as the token's user (see above).
// ERROR_PRIVILEGE_NOT_HELD when the process may not change identity.
DWORD ImpersonateToken(HANDLE token);
// Returns the calling thread to the process's identity; 0 also when it did not
// impersonate.
DWORD RevertThreadToSelf();
// True while the calling thread impersonates.
bool IsThreadImpersonating();

// The identity a program started with a token runs as (StartProcess with a
// user token, as CreateProcessAsUser gives the token's logon to the new
// process): wholly the token's user, group and supplementary groups, with the
// host capabilities of the token's enabled privileges (see above) as its
// ambient capabilities, so that the program keeps them and is not run in the
// loader's secure mode. False for a handle that is no token.
struct StartIdentity {
    unsigned uid = 0;
    unsigned gid = 0;
    std::vector<unsigned> groups;
    uint64_t capabilities = 0;  // bit n: host capability n
};
bool StartIdentityOfToken(HANDLE token, StartIdentity* identity);

// For the lifetime of the object the calling thread acts as the process's own
// identity, for files that belong to the machine rather than to whoever the
// thread impersonates (share state, the activity log); the impersonation is
// put back when the object goes. Scopes nest; a thread that does not
// impersonate is left alone.
class ProcessIdentityScope {
public:
    ProcessIdentityScope();
    ~ProcessIdentityScope();
    ProcessIdentityScope(const ProcessIdentityScope&) = delete;
    ProcessIdentityScope& operator=(const ProcessIdentityScope&) = delete;

private:
    HANDLE token_ = nullptr;
};

}  // namespace plat

// The Windows calls of the same names; they set the thread's last error.
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL RevertToSelf();
