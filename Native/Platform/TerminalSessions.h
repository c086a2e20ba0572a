// Terminal sessions: the host's login sessions (console, virtual terminals,
// remote logins) with their state and user, and the token of a session's
// user, as the terminal services give them on Windows.
//
// Source: the login manager's session records (systemd-logind, one file per
// session in /run/systemd/sessions with USER=, UID=, STATE=); a host without
// them lists the login records of utmp (every USER_PROCESS entry is an active
// session whose id is its session leader's id).
//   - Session ids: a logind id that is a decimal number is used as it is;
//     another id ("c1") gets 0x40000000 plus a hash of its text, stable for
//     the session's life.
//   - States: logind "active" -> WTSActive, "online" (logged in, not in
//     front) -> WTSConnected, "closing" (logged out, processes left) ->
//     WTSDisconnected.
//   - Domain: a user name of the form DOMAIN\user (accounts of a joined
//     directory domain) gives that domain; a local account's domain is the
//     machine's name, as Windows names it.
#pragma once

#include <string>
#include <vector>

#include "Handle.h"
#include "WinTypes.h"

enum WTS_CONNECTSTATE_CLASS : DWORD {
    WTSActive = 0,
    WTSConnected = 1,
    WTSConnectQuery = 2,
    WTSShadow = 3,
    WTSDisconnected = 4,
    WTSIdle = 5,
    WTSListen = 6,
    WTSReset = 7,
    WTSDown = 8,
    WTSInit = 9,
};

namespace plat {

struct TerminalSession {
    DWORD sessionId = 0;
    WTS_CONNECTSTATE_CLASS state = WTSDown;
    std::wstring user;  // may be empty (a session without a logged-on user)
    std::wstring domain;
    unsigned uid = 0;
    bool hasUser = false;  // the record names a host account
};

// The sessions in the source's order (logind: by id text; utmp: file order).
// 0, or the source's read error.
DWORD EnumerateTerminalSessions(std::vector<TerminalSession>* sessions);
// A token of the session's user (WTSQueryUserToken). ERROR_FILE_NOT_FOUND for
// an unknown session, ERROR_NO_TOKEN for a session without a user, else as
// MakeUserTokenByUid (the caller must act as the system).
DWORD QuerySessionUserToken(DWORD sessionId, HANDLE* token);

// Tests: read logind-style session files from folder instead of the host's
// (empty restores the host's).
void SetTerminalSessionFolderForTesting(const std::string& folder);

}  // namespace plat
