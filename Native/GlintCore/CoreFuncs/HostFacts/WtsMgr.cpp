// Terminal session lookup and impersonation (WtsMgr.h).
#include "HostFacts/WtsMgr.h"

#include "Errors.h"
#include "HostServices/DriveTypes.h"
#include "TerminalSessions.h"
#include "Text.h"
#include "Token.h"

namespace {

template <class... A>
void Log(CModuleLog* log, DWORD level, DWORD code, const wchar_t* format, A... args) {
    if (log) log->Log(level, code, format, args...);
}

void Fill(WTS_SESSION_USER* record, DWORD id, const std::wstring& user) {
    record->dwSessionId = id;
    plat::ToU16Field(user.substr(0, kWtsUserChars - 1), record->szUserName, kWtsUserChars);
}

// The sessions, with the inactive ones logged and left out.
DWORD ActiveSessions(CModuleLog* log, const wchar_t* fn, std::vector<plat::TerminalSession>* active) {
    std::vector<plat::TerminalSession> all;
    const DWORD rc = plat::EnumerateTerminalSessions(&all);
    if (rc) {
        Log(log, 0, rc, L"%s: Fail to enumerate terminal sessions", fn);
        return rc;
    }
    for (const plat::TerminalSession& s : all) {
        if (s.state != WTSActive) {
            Log(log, 3, 0, L"%s: Terminal session[%d] is not active, state is %d", fn, static_cast<int>(s.sessionId),
                static_cast<int>(s.state));
            continue;
        }
        active->push_back(s);
    }
    return ERROR_SUCCESS;
}

}  // namespace

void SplitUserDomain(const std::wstring& name, std::wstring* user, std::wstring* domain) {
    const size_t slash = name.rfind(L'\\');
    if (slash != std::wstring::npos) {
        *domain = name.substr(0, slash);
        *user = name.substr(slash + 1);
        return;
    }
    const size_t at = name.rfind(L'@');
    if (at != std::wstring::npos) {
        *user = name.substr(0, at);
        *domain = name.substr(at + 1);
        return;
    }
    *user = name;
    domain->clear();
}

DWORD QxWtsMgr::GetAllWts(CModuleLog* log, std::vector<WTS_SESSION_USER*>& list) {
    const wchar_t* fn = L"QxWtsMgr::GetAllWts";
    std::vector<plat::TerminalSession> active;
    const DWORD rc = ActiveSessions(log, fn, &active);
    if (rc) return rc;
    for (const plat::TerminalSession& s : active) {
        Log(log, 2, 0, L"%s: Got terminal session[%d] for user[%s]", fn, static_cast<int>(s.sessionId), s.user.c_str());
        auto* record = new WTS_SESSION_USER{};
        Fill(record, s.sessionId, s.user);
        list.push_back(record);
    }
    return ERROR_SUCCESS;
}

DWORD QxWtsMgr::GetWtsWithUser(CModuleLog* log, const std::wstring& name, WTS_SESSION_USER* record) {
    const wchar_t* fn = L"QxWtsMgr::GetWtsWithUser";
    if (!record) return ERROR_INVALID_PARAMETER;
    std::wstring user, domain;
    SplitUserDomain(name, &user, &domain);
    std::vector<plat::TerminalSession> active;
    const DWORD rc = ActiveSessions(log, fn, &active);
    if (rc) return rc;
    for (const plat::TerminalSession& s : active) {
        if (!plat::EqualsNoCase(s.user, user)) continue;
        if (!domain.empty() && !plat::EqualsNoCase(s.domain, domain)) continue;
        Log(log, 3, 0, L"%s: Got terminal session[%d] for user[%s]", fn, static_cast<int>(s.sessionId), user.c_str());
        Fill(record, s.sessionId, user);
        return ERROR_SUCCESS;
    }
    return ERROR_NOT_FOUND;
}

DWORD QxWtsMgr::ImpersonateWts(CModuleLog* log, const WTS_SESSION_USER* record) {
    const wchar_t* fn = L"QxWtsMgr::ImpersonateWts";
    if (!record) return ERROR_INVALID_PARAMETER;
    RevertToSelf();
    if (!SetProcessPrivilege(SE_TCB_NAME, TRUE, nullptr))
        Log(log, 0, GetLastError(), L"%s: Fail to AdjustPrivilege[SE_TCB_NAME]", fn);
    HANDLE token = nullptr;
    DWORD rc = plat::QuerySessionUserToken(record->dwSessionId, &token);
    if (rc) {
        Log(log, 0, rc, L"%s: Fail to get token from terminal session[%d]", fn, static_cast<int>(record->dwSessionId));
        return rc;
    }
    if (!ImpersonateLoggedOnUser(token)) {
        rc = GetLastError();
        if (!rc) rc = ERROR_ACCESS_DENIED;
        Log(log, 0, rc, L"%s: Fail to impersonate user for session[%d]", fn, static_cast<int>(record->dwSessionId));
    }
    CloseHandle(token);
    return rc;
}

DWORD QxWtsMgr::ImpersonateWtsWithUser(CModuleLog* log, const std::wstring& user) {
    WTS_SESSION_USER record{};
    const DWORD rc = GetWtsWithUser(log, user, &record);
    if (rc) {
        Log(log, 0, rc, L"%s: Cannot get terminal session for user[%s]", L"QxWtsMgr::ImpersonateWtsWithUser",
            user.c_str());
        return rc;
    }
    return ImpersonateWts(log, &record);
}
