// Accounts and access to file-system objects.
//
// The well-known service accounts of Windows ("Local Service" S-1-5-19,
// "Local System" S-1-5-18, "Network Service" S-1-5-20) all stand for the
// account the engine runs as (the effective user). Access to an object is
// what the owner's permission bits grant: 0x1301BF (read, write, execute and
// delete) is owner rwx. There are no inherited entries on Linux: every
// grant is explicit.
#pragma once

#include <string>

#include "WinTypes.h"

namespace plat {

constexpr DWORD kAccessReadWriteExecuteDelete = 0x1301BF;

// True when the text names the account the engine runs as (its SID text or one
// of the service account names above, compared without case).
bool IsEngineAccount(const std::wstring& sidOrName);
// The SID text that stands for the engine's account ("S-1-5-19").
std::wstring EngineAccountSid();
// Grants the owner the rights of the mask (read -> r, write/delete -> w,
// execute -> x) when the object belongs to the engine's account.
// ERROR_ACCESS_DENIED when it belongs to another account.
DWORD GrantOwnerAccess(const std::wstring& path, DWORD accessMask);
// True when the object belongs to the engine's account and its owner bits grant
// every right of the mask, or belongs to another account and the engine's
// account has every right of the mask there already (by its privileges: a job
// run as the service account in the service's folders).
bool OwnerHasAccess(const std::wstring& path, DWORD accessMask);
// The numeric user id of the engine's account.
unsigned EngineUid();

}  // namespace plat
