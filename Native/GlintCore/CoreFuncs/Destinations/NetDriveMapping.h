// Network drive mapping: a destination folder on a share mapped to a free
// drive letter with the destination's credentials, its removal, the mapped
// drives of a user's terminal session and whether a letter is a network drive
// in any active session.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "CoreFuncsDestinations.h"
#include "ModuleLog.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

// The terminal sessions the two lookups above go through: by default the
// machine's, through the terminal session service (QxWtsMgr); tests bind a
// table of their own.
struct NetMntWtsSession {
    DWORD sessionId;
    std::wstring user;
};
class INetMntSessions {
public:
    virtual ~INetMntSessions() = default;
    virtual DWORD GetAllWts(CModuleLog* log, std::vector<NetMntWtsSession>& sessions) = 0;
    // The calling thread impersonates the session's user (0 on success).
    virtual DWORD ImpersonateWts(CModuleLog* log, const NetMntWtsSession& session) = 0;
    virtual DWORD ImpersonateWtsWithUser(CModuleLog* log, const std::wstring& user) = 0;
};
// Null restores the default. Returns the previous one.
INetMntSessions* SetNetMntSessions(INetMntSessions* sessions);

class QxNetMnt {
public:
    explicit QxNetMnt(CModuleLog* log) : log_(log) {}
    // The free mount points ("X:\"), Z first; 1168 when none is free.
    DWORD GetMnts(std::vector<std::wstring>& mountPoints);
    DWORD MountRemotePathToMnt(const NET_CONN_INFO& info, std::wstring& mountPoint);
    DWORD UnmountMntForRemotePath(const NET_CONN_INFO& info, BOOL force);
    DWORD GetMappedDrvPathFromWts(const std::wstring& user, MappedDriveList& drives);

private:
    void Log(DWORD level, DWORD code, const wchar_t* format, ...);
    CModuleLog* log_;
};

// The network drive roots ("X:\") of the calling identity, A to Z; 0, or 259
// when there is none.
DWORD ListNetworkDrives(std::vector<std::wstring>& roots);
