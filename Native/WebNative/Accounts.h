// The central-management admin account, stored under the Corvane product's
// key: "AdminUser" (REG_SZ, the account as entered) and "AdminPassword"
// (REG_BINARY, the data cipher's blob of the password's UTF-16 characters and
// one zero character). Both values are written in one registry transaction,
// so a reader, or a save cut short, sees the old pair or the new one.
//
// Logons go through the platform's tokens (Token.h); an impersonation started
// here lasts on the calling thread until it reverts.
#pragma once

#include <string>

#include "Handle.h"
#include "Helpers.h"
#include "Secret.h"
#include "WinTypes.h"

namespace webnative {

inline constexpr const wchar_t* kAdminUserValue = L"AdminUser";
inline constexpr const wchar_t* kAdminPasswordValue = L"AdminPassword";
// What the stored values are read into, in bytes, and the longest password.
inline constexpr size_t kAdminValueBytes = 1560;
inline constexpr size_t kAdminPasswordChars = 256;
// The longest domain given to a logon.
inline constexpr size_t kDomainChars = 259;

// A logon token closed when it goes.
struct TokenCloser {
    HANDLE token = nullptr;
    TokenCloser() = default;
    TokenCloser(const TokenCloser&) = delete;
    TokenCloser& operator=(const TokenCloser&) = delete;
    ~TokenCloser() {
        if (token) CloseHandle(token);
    }
};

// The product's "Path" (at most 259 characters) into the process's
// "VantorInstallPath"; the registry's error when it cannot be read.
DWORD SetInstallPathEnvironment();
// 0 and the stored account split, with its password; the registry's error;
// 13 for a stored password that does not decipher or is longer than 256
// characters (never cut).
DWORD ReadAdminAccount(std::wstring* domain, std::wstring* user, plat::SecretString* password);
// Stores the account: 87 for a null user or password, or a password over 256
// characters (it could not be read back); the registry's error (the product
// key must exist); the cipher's negative result.
int SaveAdminAccount(const wchar_t* user, const wchar_t* password);

// Logs the account on (batch logon) and impersonates it on the calling
// thread: 87 for a null or empty user or a null password or a domain over
// 259 characters; a domain naming this computer means the local accounts.
DWORD ImpersonateUser(const wchar_t* user, const wchar_t* domain, const wchar_t* password);
// 0 the account logs on and is an administrator, 2 it logs on but is not,
// 1 it does not log on.
int ValidateAccount(const wchar_t* user, const wchar_t* domain, const wchar_t* password);
// 0 an administrator of the host, 1321 a valid account that is not (this
// computer), 87 a missing host or account; else the logon's or the
// connection's error (a remote host is asked through its ADMIN$ share).
DWORD VerifyAdminAccount(const wchar_t* host, const wchar_t* account, const wchar_t* password);
// 0 and a logon token of the stored admin account (the caller closes it).
DWORD GetAdminToken(HANDLE* token);

}  // namespace webnative
