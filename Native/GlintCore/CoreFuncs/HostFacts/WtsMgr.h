// Terminal sessions of the machine's logged-on users (the host's login
// sessions, TerminalSessions.h): every active session with its user, the
// session of a named user, and impersonation of a session's user on the
// calling thread (so that what belongs to that user's logon, such as mapped
// drives, is seen as the user sees it).
//
// Every operation writes to the caller's module log (may be null) and keeps
// no state. The caller ends an impersonation with RevertToSelf on every path.
#pragma once

#include <string>
#include <vector>

#include "ModuleLog.h"
#include "WinTypes.h"

constexpr size_t kWtsUserChars = 257;  // 256 characters and the terminator

struct WTS_SESSION_USER {
    uint32_t dwSessionId;
    char16_t szUserName[kWtsUserChars];
};
static_assert(sizeof(WTS_SESSION_USER) == 520);

// User and domain of "DOMAIN\user", "user@domain" or "user".
void SplitUserDomain(const std::wstring& name, std::wstring* user, std::wstring* domain);

class QxWtsMgr {
public:
    // Appends a new record (the caller deletes it) for every active session
    // whose user can be read. 0 or the enumeration's error.
    static DWORD GetAllWts(CModuleLog* log, std::vector<WTS_SESSION_USER*>& list);
    // The first active session of the user (domain compared when given).
    // 0, ERROR_NOT_FOUND (1168), or the enumeration's error.
    static DWORD GetWtsWithUser(CModuleLog* log, const std::wstring& user, WTS_SESSION_USER* record);
    // The calling thread impersonates the session's user. 0 or the error.
    static DWORD ImpersonateWts(CModuleLog* log, const WTS_SESSION_USER* record);
    static DWORD ImpersonateWtsWithUser(CModuleLog* log, const std::wstring& user);
};
