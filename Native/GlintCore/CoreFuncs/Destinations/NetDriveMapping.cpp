#include "Destinations/NetDriveMapping.h"

#include <string.h>

#include <algorithm>
#include <cstdarg>
#include <memory>

#include "CoreFuncsMain.h"
#include "Destinations/NetConnections.h"
#include "Errors.h"
#include "Helpers.h"
#include "HostFacts/WtsMgr.h"
#include "Secret.h"
#include "ShareConnections.h"
#include "Text.h"
#include "Token.h"
#include "Volumes.h"

namespace {

constexpr DWORD kNameUnits = 260;

// The machine's terminal sessions, through the terminal session service.
class WtsSessions : public INetMntSessions {
public:
    DWORD GetAllWts(CModuleLog* log, std::vector<NetMntWtsSession>& sessions) override {
        std::vector<WTS_SESSION_USER*> records;
        const DWORD rc = QxWtsMgr::GetAllWts(log, records);
        std::vector<std::unique_ptr<WTS_SESSION_USER>> owned(records.begin(), records.end());
        for (const auto& r : owned)
            sessions.push_back(NetMntWtsSession{r->dwSessionId, plat::FromU16Field(r->szUserName, kWtsUserChars)});
        return rc;
    }
    DWORD ImpersonateWts(CModuleLog* log, const NetMntWtsSession& session) override {
        WTS_SESSION_USER record{};
        record.dwSessionId = session.sessionId;
        plat::ToU16Field(session.user.substr(0, kWtsUserChars - 1), record.szUserName, kWtsUserChars);
        return QxWtsMgr::ImpersonateWts(log, &record);
    }
    DWORD ImpersonateWtsWithUser(CModuleLog* log, const std::wstring& user) override {
        return QxWtsMgr::ImpersonateWtsWithUser(log, user);
    }
};

WtsSessions g_wtsSessions;
INetMntSessions* g_sessions = &g_wtsSessions;

bool IsOneOf(DWORD code, std::initializer_list<DWORD> codes) {
    for (DWORD c : codes)
        if (c == code) return true;
    return false;
}

const wchar_t* NullIfEmpty(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

void WipeText(std::wstring& text) { plat::WipeSecret(text); }

}  // namespace

INetMntSessions* SetNetMntSessions(INetMntSessions* sessions) {
    INetMntSessions* previous = g_sessions;
    g_sessions = sessions ? sessions : &g_wtsSessions;
    return previous;
}

void QxNetMnt::Log(DWORD level, DWORD code, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    LogFormattedTo(log_, level, code, 1024, format, args);
    va_end(args);
}

DWORD QxNetMnt::GetMnts(std::vector<std::wstring>& mountPoints) {
    static const wchar_t* const fn = L"QxNetMnt::GetMnts";
    mountPoints.clear();
    const DWORD mask = GetLogicalDrives();
    if (mask == 0) {
        const DWORD rc = GetLastError() ? GetLastError() : ERROR_NOT_FOUND;
        Log(kLogError, rc, L"%s: Fail to GetLogicalDrives", fn);
        return rc;
    }
    for (wchar_t letter = L'Z'; letter >= L'A'; --letter) {
        if (mask & (1u << (letter - L'A'))) continue;
        const std::wstring mountPoint{letter, L':', L'\\'};
        Log(kLogVerbose, 0, L"%s: Get one available Mnt[%s]", fn, mountPoint.c_str());
        mountPoints.push_back(mountPoint);
    }
    if (mountPoints.empty()) {
        Log(kLogError, ERROR_NOT_FOUND, L"%s: Cannot find any available Mnt", fn);
        return ERROR_NOT_FOUND;
    }
    return ERROR_SUCCESS;
}

DWORD QxNetMnt::MountRemotePathToMnt(const NET_CONN_INFO& info, std::wstring& mountPoint) {
    static const wchar_t* const fn = L"QxNetMnt::MountRemotePathToMnt";
    mountPoint.clear();
    const std::wstring path = NetConnField(info.szDestPath);
    const std::wstring user = NetConnField(info.szUserName);
    std::vector<std::wstring> free;
    DWORD rc = GetMnts(free);
    if (rc != ERROR_SUCCESS) {
        Log(kLogError, rc, L"%s: Cannot get mount point for[%s, %s]", fn, path.c_str(), user.c_str());
        return rc;
    }
    std::wstring remote = NetRemoteNameOfFolder(path);
    std::wstring password = NetConnField(info.szPassword);
    std::wstring comment = L"ZQ NET Connection";
    std::wstring mapped;
    {
        CModuleLog fallback(L"CoreFuncs");
        NetConnectionMutex mutex(fn, NullIfEmpty(user), log_ ? *log_ : fallback);
        Log(kLogInfo, 0, L"%s: Try to connect to[%s] with user[%s]", fn, remote.c_str(), user.c_str());
        bool failed = false;
        for (const std::wstring& candidate : free) {
            std::wstring local = candidate.substr(0, 2);
            NETRESOURCEW resource = NetDiskResource(remote.data(), RESOURCEDISPLAYTYPE_SERVER, RESOURCEUSAGE_CONTAINER,
                                                    local.data(), comment.data());
            bool nextLetter = false;
            for (DWORD attempt = 1; attempt <= kNetConnectAttempts && !nextLetter; ++attempt) {
                rc = WNetAddConnection2W(&resource, NullIfEmpty(password), NullIfEmpty(user), 0);
                if (rc == ERROR_SUCCESS) {
                    mapped = local;
                    break;
                }
                if (rc == ERROR_ALREADY_ASSIGNED) {
                    Log(kLogInfo, rc, L"%s: Net connection to [%s] already exists", fn, path.c_str());
                    rc = ERROR_SUCCESS;
                    mapped = local;
                    break;
                }
                if (IsOneOf(rc,
                            {ERROR_ACCESS_DENIED, ERROR_INVALID_PASSWORD, ERROR_LOGON_FAILURE, ERROR_BAD_USERNAME})) {
                    Log(kLogError, rc, L"%s: Access error", fn);
                    failed = true;
                    break;
                }
                if (IsOneOf(rc, {ERROR_NO_NETWORK, ERROR_BAD_NET_NAME, ERROR_BAD_NETPATH, ERROR_NETWORK_UNREACHABLE})) {
                    if (attempt == 1) {
                        NetWait(500);
                        continue;
                    }
                    Log(kLogError, rc, L"%s: Fail to WNetAddConnection2[%s]", fn, path.c_str());
                    failed = true;
                    break;
                }
                if (rc == ERROR_DEVICE_ALREADY_REMEMBERED) {
                    Log(kLogError, rc, L"%s: Mount Point[%s] cannot be used, try another one", fn, local.c_str());
                    nextLetter = true;
                    continue;
                }
                Log(kLogVerbose, rc, L"%s: Fail to WNetAddConnection2[%s] for %d time", fn, path.c_str(),
                    static_cast<int>(attempt));
            }
            if (!mapped.empty() || failed) break;
        }
    }
    WipeText(password);
    if (mapped.empty()) return rc;
    mountPoint = mapped;
    if (mountPoint.back() != L'\\' && mountPoint.back() != L'/') mountPoint.push_back(L'\\');
    Log(kLogInfo, 0, L"%s: Connected to resource[%s] with user[%s], Mnt[%s]", fn, path.c_str(), user.c_str(),
        mountPoint.c_str());
    return ERROR_SUCCESS;
}

DWORD QxNetMnt::UnmountMntForRemotePath(const NET_CONN_INFO& info, BOOL force) {
    const std::wstring path = NetConnField(info.szDestPath);
    const std::wstring user = NetConnField(info.szUserName);
    CModuleLog fallback(L"CoreFuncs");
    return DisconnectRemoteFolder(log_ ? *log_ : fallback, L"QxNetMnt::UnmountMntForRemotePath", path.c_str(), force,
                                  user.c_str());
}

DWORD ListNetworkDrives(std::vector<std::wstring>& roots) {
    const DWORD mask = GetLogicalDrives();
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        if (!(mask & (1u << (letter - L'A')))) continue;
        const std::wstring root{letter, L':', L'\\'};
        if (GetDriveTypeW(root.c_str()) == DRIVE_REMOTE) roots.push_back(root);
    }
    return roots.empty() ? ERROR_NO_MORE_ITEMS : ERROR_SUCCESS;
}

DWORD QxNetMnt::GetMappedDrvPathFromWts(const std::wstring& user, MappedDriveList& drives) {
    static const wchar_t* const fn = L"QxNetMnt::GetMappedDrvPathFromWts";
    DWORD rc = g_sessions->ImpersonateWtsWithUser(log_, user);
    if (rc != ERROR_SUCCESS) {
        Log(kLogError, rc, L"%s: Cannot do impersonation for terminal session with user[%s]", fn, user.c_str());
        return rc;
    }
    std::vector<std::wstring> roots;
    if (ListNetworkDrives(roots) != ERROR_SUCCESS) {
        Log(kLogVerbose, ERROR_NO_MORE_ITEMS, L"%s: There is no mapped drives with user[%s]", fn, user.c_str());
        rc = ERROR_NO_MORE_ITEMS;
    }
    for (const std::wstring& root : roots) {
        std::wstring drive = root;
        TrimTrailingSlash(drive);
        wchar_t remote[kNameUnits] = {};
        DWORD length = kNameUnits;
        const DWORD got = WNetGetConnectionW(drive.c_str(), remote, &length);
        if (got != ERROR_SUCCESS) {
            Log(kLogError, got, L"%s: Get path from[%s] failed", fn, drive.c_str());
            continue;
        }
        drives.emplace_back(drive, remote);
    }
    RevertToSelf();
    return rc;
}

// ---- Exports ---------------------------------------------------------------------------------

extern "C" DWORD QxGetMntPathForRemotePath(const NET_CONN_INFO* info, wchar_t* mountPoint, DWORD capacity) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxGetMntPathForRemotePath";
        CModuleLog& log = CfLog();
        // The buffer is checked before anything is mapped: a mapping that
        // could not be handed back would stay behind unknown.
        if (!info || !mountPoint || capacity < 4) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: One of input parameters is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        const std::wstring path = NetConnField(info->szDestPath);
        const std::wstring user = NetConnField(info->szUserName);
        log.Log(kLogVerbose, 0, L"%s: Begin mount path for[%s, %s]", fn, path.c_str(), user.c_str());
        std::wstring mapped;
        const DWORD rc = QxNetMnt(&log).MountRemotePathToMnt(*info, mapped);
        if (rc == ERROR_SUCCESS) {
            const size_t n = std::min<size_t>(mapped.size(), capacity - 1);
            std::copy(mapped.begin(), mapped.begin() + static_cast<std::ptrdiff_t>(n), mountPoint);
            mountPoint[n] = L'\0';
            log.Log(kLogInfo, 0, L"%s: Add connection[%s] to [%s]", fn, path.c_str(), mapped.c_str());
        } else {
            log.Log(kLogError, rc, L"%s: Cannot add connection[%s]", fn, path.c_str());
        }
        log.Log(kLogVerbose, 0, L"%s: End mount path for[%s, %s]", fn, path.c_str(), user.c_str());
        return rc;
    });
}

extern "C" DWORD QxCutMntPathForRemotePath(const NET_CONN_INFO* info, BOOL force) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        CModuleLog& log = CfLog();
        if (!info) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input pInfo is null", L"QxCutMntPathForRemotePath");
            return ERROR_INVALID_PARAMETER;
        }
        return QxNetMnt(&log).UnmountMntForRemotePath(*info, force);
    });
}

extern "C" DWORD QxGetAllMappedDrvPath(const std::wstring& user, MappedDriveList& drives) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxGetAllMappedDrvPath";
        CModuleLog& log = CfLog();
        log.Log(kLogVerbose, 0, L"%s: Begin to enumerate network path for mapped drives", fn);
        const DWORD rc = QxNetMnt(&log).GetMappedDrvPathFromWts(user, drives);
        log.Log(kLogVerbose, rc, L"%s: End to enumerate", fn);
        return rc;
    });
}

extern "C" BOOL QxIsDriveLetterUsedForNet(const wchar_t* drive) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        static const wchar_t* const fn = L"QxIsDriveLetterUsedForNet";
        CModuleLog& log = CfLog();
        if (!drive || !*drive) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input drive letter is null", fn);
            return FALSE;
        }
        std::wstring root = drive;
        if (root.back() != L'\\' && root.back() != L'/') root.push_back(L'\\');
        std::vector<NetMntWtsSession> sessions;
        const DWORD rc = g_sessions->GetAllWts(&log, sessions);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"%s: Fail to get wts info", fn);
            return FALSE;
        }
        for (const NetMntWtsSession& s : sessions) {
            const DWORD impersonated = g_sessions->ImpersonateWts(&log, s);
            if (impersonated != ERROR_SUCCESS)
                log.Log(kLogError, impersonated, L"%s: Fail to impersonate[%s, %d]", fn, s.user.c_str(),
                        static_cast<int>(s.sessionId));
            const UINT type = GetDriveTypeW(root.c_str());
            if (impersonated == ERROR_SUCCESS && !RevertToSelf())
                log.Log(kLogError, GetLastError(), L"%s: Fail to revert[%s, %d]", fn, s.user.c_str(),
                        static_cast<int>(s.sessionId));
            if (type == DRIVE_REMOTE) {
                log.Log(kLogInfo, 0, L"%s: The drive letter[%s] is used by [%s, %d]", fn, root.c_str(), s.user.c_str(),
                        static_cast<int>(s.sessionId));
                return TRUE;
            }
        }
        return FALSE;
    });
}
