// The stored administrator account under which downloads run.
#pragma once

#include <string>

#include "Handle.h"
#include "Secret.h"
#include "WinTypes.h"

namespace patch {

// Splits a stored account name: "domain\user"; "user@domain" (domain empty,
// user the whole text); a user alone (domain ".").
void SplitAccountName(const std::wstring& account, std::wstring* domain, std::wstring* user);

// 1 when the machine (null or empty: this one) is a 64-bit Windows by its
// "ProgramFilesDir (x86)" value; a machine that cannot be reached gives 0.
int Is64BitWindows(const wchar_t* machine);

// The stored account (AdminUser) and its decrypted password (AdminPassword,
// decrypted with the engine's data cipher): 0, a registry error, or 13 when
// the password cannot be decrypted. The password lives only in the wiping
// string and is never logged.
DWORD ReadAdminAccount(const wchar_t* machine, std::wstring& domain, std::wstring& user, plat::SecretString& password);

// A logon token of the stored account, or a null token (with its critical
// line) when there is none, it cannot be read or the logon fails: 0 or the
// error. The caller closes a token it gets.
DWORD QxGetAdminAccountToken(HANDLE* token);

}  // namespace patch
