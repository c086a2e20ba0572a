// The service account (the "admin account" of the texts): the one host account
// whose identity job processes run under and every thread that touches a
// network destination impersonates. Stored under the product key: "AdminUser"
// (REG_SZ, as given), "AdminPassword" (REG_BINARY: the password's UTF-16 code
// units encrypted with QxEncryptData; zero bytes for an empty password) and
// the optional DWORD "LogonType".
//
// The account-invalid flag (set when a logon is refused, cleared when an
// account is stored) and the lock that orders its readers and writers are
// files in <data root>/ServiceAccount, a folder only the service's own user
// can write: "6FD0E15A-149B-41ac-90B2-DCD16C42AD57" (present = invalid) and
// "temp/6FD0E15A-149B-41ac-90B2-DCD16C42AD57" (held exclusively while the
// flag is read or written; the empty file stays behind).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "CoreFuncsHostServices.h"
#include "Files.h"
#include "Handle.h"
#include "ModuleLog.h"
#include "WinTypes.h"

constexpr DWORD NERR_BadUsername = 2202;
constexpr DWORD kErrAccountCannotLogon = 0xE0000525;
constexpr DWORD kErrAccountNotAdministrator = 0xE0000529;
constexpr DWORD kAdminAccountValid = 1;
constexpr DWORD kAdminAccountInvalid = 2;
// Activity messages of the service account.
constexpr DWORD kActivityAccountCannotLogon = 7173;
constexpr DWORD kActivityKeyStoreNotUpdated = 7182;
constexpr DWORD kActivityKeyStoreUpdated = 7183;

inline constexpr const wchar_t* kAdminAccountMutex = L"Global\\QxAdminAccount";
inline constexpr const wchar_t* kNetTokenMutex = L"Global\\QxNetTokenMutex";

// Domain and user of an account text: "DOMAIN\user"; "user@domain" (a user
// principal name: the whole text is the user, the domain empty); "user"
// (domain "." for this machine).
void SplitAccount(const std::wstring& account, std::wstring& domain, std::wstring& user);

// One short-lived object per operation on the stored account.
class QxSrvConfig {
public:
    QxSrvConfig();
    ~QxSrvConfig();
    QxSrvConfig(const QxSrvConfig&) = delete;
    QxSrvConfig& operator=(const QxSrvConfig&) = delete;

    DWORD SaveAdminAccount(const std::wstring& user, const std::wstring& password);
    // An unreadable or undecryptable stored password is an error; only the
    // stored empty form reads as an empty password.
    DWORD GetAdminAccount(std::wstring& user, std::wstring& password);
    DWORD CheckAdminAccountValid(const std::wstring& account, const std::wstring& password);
    // A logon token for impersonation, or null with the thread's last error set.
    HANDLE GetTokenFromAccount(const std::wstring& account, const std::wstring& password);
    DWORD GetAdminAccountToken(HANDLE* token);
    DWORD LockFlagFile(bool writer);
    DWORD SetAdminAccountFlag(DWORD state);
    DWORD GetAdminAccountFlag(DWORD* state);

    // The files of the flag and its lock (host paths under the data root).
    static std::wstring FlagFilePath();
    static std::wstring LockFilePath();

private:
    void Log(DWORD level, DWORD code, const wchar_t* format, ...);
    void UnlockFlagFile();
    void EnablePrivileges(HANDLE token, const wchar_t* fn);

    CModuleLog log_;
    std::unique_ptr<plat::IFile> lock_;
    std::wstring flagPath_;
};

// The container of caller tokens (one consumer, "BrowseProv").
class QxNetworkConfig {
public:
    using Container = std::map<std::wstring, HANDLE>;
    explicit QxNetworkConfig(Container* container);
    ~QxNetworkConfig() = default;
    // Takes the token over; the previous one is closed.
    DWORD SetUserToken(HANDLE token);
    void ClearAllUserToken();
    // The process-wide container.
    static Container* ProcessContainer();

private:
    void CoreLogMember(DWORD level, DWORD code, const wchar_t* format, ...);
    Container* container_;
    CModuleLog log_;
};
