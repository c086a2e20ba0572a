#include "Destinations/NetConnections.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "CoreFuncsMain.h"
#include "Errors.h"
#include "Files.h"
#include "HostFacts/HostFacts.h"
#include "HostNames.h"
#include "HostServices/DriveTypes.h"
#include "KernelObjects.h"
#include "Secret.h"
#include "ShareConnections.h"
#include "SysFacts.h"
#include "Text.h"
#include "Volumes.h"

namespace {

constexpr const wchar_t* kConnectionComment = L"ZQ NET Connection";
constexpr DWORD kNameUnits = 260;

// Calls visit(local, connection, rc) for each drive letter mapped to a remote
// folder, Z: first, while it answers true: local is "Z:", connection the
// remote name, rc the error when the connection cannot be read.
template <class Visit>
void VisitMappedDrives(Visit visit) {
    for (wchar_t letter = L'Z'; letter >= L'A'; --letter) {
        const wchar_t root[] = {letter, L':', L'\\', 0};
        if (GetDriveTypeW(root) != DRIVE_REMOTE) continue;
        const wchar_t local[] = {letter, L':', 0};
        wchar_t connection[kNameUnits] = {};
        DWORD length = kNameUnits;
        const DWORD rc = WNetGetConnectionW(local, connection, &length);
        if (!visit(local, connection, rc)) return;
    }
}

void SleepWait(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

std::atomic<NetWaitFunction> g_wait{&SleepWait};

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsOneOf(DWORD code, std::initializer_list<DWORD> codes) {
    for (DWORD c : codes)
        if (c == code) return true;
    return false;
}

// Whether a client name that a server recorded is this machine.
bool IsClientThisMachine(const std::wstring& client) {
    BYTE octets[4];
    const bool dotted = plat::ParseDottedIPv4(client, octets);
    if (dotted && octets[0] == 127) return true;
    std::wstring official;
    if ((dotted ? ResolveHostNameFromIp(client, official) : GetCanonicalHostName(client, official)) != 0) return false;
    std::wstring localName, localOfficial;
    GetLocalHostName(localName);
    if (localName.empty() || GetCanonicalHostName(localName, localOfficial) != 0) return false;
    return !official.empty() && !localOfficial.empty() && plat::EqualsNoCase(official, localOfficial);
}

std::wstring DropDomain(const std::wstring& name) {
    const size_t bs = name.find(L'\\');
    return bs != std::wstring::npos && bs != 0 ? name.substr(bs + 1) : name;
}

DWORD CopyField(const std::wstring& text, char16_t (&field)[kNameUnits]) {
    return plat::ToU16Field(text, field, kNameUnits) ? ERROR_SUCCESS : ERROR_FILENAME_EXCED_RANGE;
}

}  // namespace

NetConnectionMutex::NetConnectionMutex(const wchar_t* fn, const wchar_t* user, CModuleLog& log) {
    const std::wstring name = NetConnectionMutexName(user);
    const DWORD rc = plat::NamedMutex::Create(name, false, &mutex_);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s: Fail to CreateMutexW[%s]", fn, name.c_str());
        mutex_.reset();
        return;
    }
    const DWORD wait = mutex_->Wait(INFINITE);
    held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

NetConnectionMutex::~NetConnectionMutex() {
    if (held_) mutex_->Release();
}

NetWaitFunction SetNetWaitFunction(NetWaitFunction wait) { return g_wait.exchange(wait ? wait : &SleepWait); }

void NetWait(DWORD milliseconds) { g_wait.load()(milliseconds); }

std::wstring NetConnectionMutexName(const wchar_t* user) {
    std::wstring shortName = user ? user : L"";
    if (shortName.empty()) {
        shortName = L"administrator";
    } else {
        const size_t bs = shortName.find(L'\\');
        if (bs != std::wstring::npos) shortName = shortName.substr(bs + 1);
    }
    return L"Global\\" + shortName;
}

std::unique_ptr<unsigned char[]> NewNetEnumBuffer(CModuleLog& log, const wchar_t* fn, HANDLE_NETENUM handle) {
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kNetEnumBufferBytes]);
    if (!buffer) {
        log.Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: Fail to allocate memory for net resource buffer", fn);
        WNetCloseEnum(handle);
    }
    return buffer;
}

NETRESOURCEW NetDiskResource(wchar_t* remote, DWORD displayType, DWORD usage, wchar_t* local, wchar_t* comment) {
    return {.dwScope = RESOURCE_GLOBALNET,
            .dwType = RESOURCETYPE_DISK,
            .dwDisplayType = displayType,
            .dwUsage = usage,
            .lpLocalName = local,
            .lpRemoteName = remote,
            .lpComment = comment,
            .lpProvider = nullptr};
}

bool NetConnInfoGiven(CModuleLog& log, const wchar_t* fn, const NET_CONN_INFO* info) {
    if (info) return true;
    log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input pInfo is null", fn);
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

std::wstring NetRemoteNameOfFolder(const std::wstring& folder) {
    std::wstring name = folder;
    if (!name.empty() && name.back() == L'\\')
        name.pop_back();
    else if (!name.empty() && name.back() == L'/')
        name.pop_back();
    return name;
}

bool IsPathOnShare(const std::wstring& share, const std::wstring& path) {
    auto normal = [](std::wstring s) {
        while (!s.empty() && s.back() == L'\\') s.pop_back();
        while (!s.empty() && s.back() == L'/') s.pop_back();
        return s + L"\\";
    };
    const std::wstring s = normal(share), p = normal(path);
    return p.compare(0, s.size(), s) == 0;
}

DWORD ListLocalShareUsers(const std::wstring& folder, std::vector<std::wstring>& users) {
    if (folder.size() < 2 || folder[0] != L'\\' || folder[1] != L'\\') return ERROR_INVALID_PARAMETER;
    size_t start = 0;
    while (start < folder.size() && IsSep(folder[start])) ++start;
    const std::wstring trimmed = folder.substr(start);
    const size_t bs = trimmed.find(L'\\');
    if (bs == std::wstring::npos || bs == 0) return ERROR_INVALID_PARAMETER;
    const std::wstring server = trimmed.substr(0, bs);
    const std::wstring rest = trimmed.substr(bs + 1);

    std::vector<SHARE_INFO_502> shares;
    DWORD status = NetShareEnum(server, &shares);
    for (const SHARE_INFO_502& share : shares) {
        if (!IsPathOnShare(share.netname, rest)) continue;
        std::vector<CONNECTION_INFO_1> connections;
        status = NetConnectionEnum(server, share.netname, &connections);
        for (const CONNECTION_INFO_1& c : connections) {
            size_t k = 0;
            while (k < c.netname.size() && IsSep(c.netname[k])) ++k;
            if (IsClientThisMachine(c.netname.substr(k))) users.push_back(c.username);
        }
    }
    return status;
}

bool IsSameUserInList(const std::vector<std::wstring>& users, const std::wstring& user) {
    for (const std::wstring& entry : users) {
        if (plat::EqualsNoCase(entry, user)) return true;
        if (plat::EqualsNoCase(DropDomain(entry), DropDomain(user))) return true;
    }
    return false;
}

DWORD FindMappedDriveOfRemote(const std::wstring& remoteName, std::wstring& drive) {
    DWORD result = ERROR_FILE_NOT_FOUND;
    VisitMappedDrives([&](const wchar_t* local, const wchar_t* connection, DWORD rc) {
        if (rc != ERROR_SUCCESS) return false;
        if (!plat::EqualsNoCase(connection, remoteName)) return true;
        drive = local;
        result = ERROR_SUCCESS;
        return false;
    });
    return result;
}

DWORD DisconnectRemoteFolder(CModuleLog& log, const wchar_t* fn, const wchar_t* folder, BOOL force,
                             const wchar_t* user) {
    if (!folder || QxGetPathDriveType(folder) != DRIVE_REMOTE) return ERROR_SUCCESS;
    const wchar_t* const userText = user ? user : L"";
    std::wstring name = NetRemoteNameOfFolder(folder);

    VisitMappedDrives([&](const wchar_t* local, const wchar_t* connection, DWORD rc) {
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"%s: Fail to get connection name for mnt[%s]", fn, local);
            return false;
        }
        if (!plat::EqualsNoCase(connection, name)) return true;
        log.Log(kLogVerbose, 0, L"%s: Mnt for remote shared folder[%s] is %s", fn, folder, local);
        name = local;
        return false;
    });

    for (DWORD attempt = 1; attempt <= kNetCancelAttempts; ++attempt) {
        const DWORD rc = WNetCancelConnection2W(name.c_str(), CONNECT_UPDATE_PROFILE, force);
        if (rc == ERROR_SUCCESS) {
            log.Log(kLogVerbose, 0, L"%s: Succeed to cancel connection to %s", fn, name.c_str());
            return ERROR_SUCCESS;
        }
        if (rc != ERROR_OPEN_FILES) {
            log.Log(kLogVerbose, rc, L"%s: Fail to cancel connection to %s, user[%s]", fn, name.c_str(), userText);
            return rc;
        }
        log.Log(kLogVerbose, rc,
                L"%s: remote share folder[%s] has open files, cannot cancel connection, wait for %d time", fn,
                name.c_str(), static_cast<int>(attempt));
        NetWait(5000);
    }
    return ERROR_OPEN_FILES;
}

namespace {

DWORD ConnectRemoteSource(const wchar_t* user, const wchar_t* password, const wchar_t* folder) {
    static const wchar_t* const fn = L"QxConnectRemoteSource";
    CModuleLog& log = CfLog();
    if (!folder) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input folder is invalid", fn);
        return ERROR_INVALID_PARAMETER;
    }
    if (QxGetPathDriveType(folder) != DRIVE_REMOTE) {
        log.Log(kLogInfo, 0, L"%s: input folder[%s] is not a network shared folder", fn, folder);
        return ERROR_SUCCESS;
    }
    std::wstring remote = NetRemoteNameOfFolder(folder);
    const wchar_t* const userText = user ? user : L"";

    LUID logonId{};
    if (GetLogonId(&logonId) != ERROR_SUCCESS) logonId = LUID{0, 0};
    log.Log(kLogVerbose, 0, L"%s: The logon session[%d:%d]", fn, logonId.HighPart, static_cast<int>(logonId.LowPart));

    NetConnectionMutex mutex(fn, user, log);

    if (IsWinPE()) {
        log.Log(kLogInfo, 0, L"%s: It is in DR environment", fn);
        if (GetFileAttributesW(remote) != INVALID_FILE_ATTRIBUTES) {
            log.Log(kLogVerbose, 0, L"%s: Connection to[%s] has already exists with user[%s]", fn, remote.c_str(),
                    userText);
            return ERROR_SUCCESS;
        }
    }

    log.Log(kLogInfo, 0, L"%s: Try to connect to[%s] with user[%s]", fn, remote.c_str(), user ? user : L"<NULL>");

    std::wstring comment = kConnectionComment;
    NETRESOURCEW resource =
        NetDiskResource(remote.data(), RESOURCEDISPLAYTYPE_SERVER, RESOURCEUSAGE_CONTAINER, nullptr, comment.data());

    DWORD rc = ERROR_SUCCESS;
    bool conflict = false;
    for (DWORD attempt = 1; attempt <= kNetConnectAttempts; ++attempt) {
        rc = WNetAddConnection2W(&resource, password, user, 0);
        if (rc == ERROR_SUCCESS) break;
        if (rc == ERROR_ALREADY_ASSIGNED) {
            log.Log(kLogInfo, rc, L"%s: Net connection to [%s] already exists", fn, folder);
            rc = ERROR_SUCCESS;
            break;
        }
        if (rc == ERROR_SESSION_CREDENTIAL_CONFLICT) {
            conflict = true;
            break;
        }
        if (IsOneOf(rc, {ERROR_ACCESS_DENIED, ERROR_INVALID_PASSWORD, ERROR_LOGON_FAILURE, ERROR_BAD_USERNAME,
                         ERROR_DEV_NOT_EXIST, ERROR_CONNECTION_REFUSED, ERROR_NO_SUCH_LOGON_SESSION})) {
            log.Log(kLogError, rc, L"%s: Access error to [%s, %s]", fn, folder, userText);
            break;
        }
        if (rc == ERROR_NO_NET_OR_BAD_PATH) {
            log.Log(kLogError, rc, L"%s: Access error to [%s, %s] try again.", fn, folder, userText);
            if (attempt < kNetConnectAttempts) NetWait(1000);
            continue;
        }
        if (IsOneOf(rc, {ERROR_NO_NETWORK, ERROR_BAD_NET_NAME, ERROR_BAD_NETPATH, ERROR_NETWORK_UNREACHABLE})) {
            if (attempt == 1) {
                NetWait(500);
                continue;
            }
            log.Log(kLogError, rc, L"%s: Fail to WNetAddConnection2[%s]", fn, folder);
            break;
        }
        log.Log(kLogVerbose, rc, L"%s: Fail to WNetAddConnection2[%s, %s] for %d time", fn, folder, userText,
                static_cast<int>(attempt));
    }

    if (conflict) {
        log.Log(kLogError, rc, L"%s: Access error to [%s, %s]", fn, folder, userText);
        std::vector<std::wstring> users;
        ListLocalShareUsers(folder, users);
        std::wstring text = plat::Format(L"%s::Multiple connections to remote resource %s by user(s): ", fn, folder);
        for (const std::wstring& u : users) text += u + L",";
        log.LogText(kLogError, rc, text.c_str());
        if (!IsSameUserInList(users, userText)) {
            log.Log(kLogWarning, rc, L"%s::No same user %s has connected to the remote resource.", fn, userText);
        } else if (!plat::SessionHasConnectionWithCredentials(remote, userText, password ? password : L"")) {
            // The same name is not enough: the connection in the way must have
            // been made with these very credentials, or a wrong password would
            // ride on it.
            log.Log(kLogWarning, rc, L"%s::No same user %s has connected to the remote resource.", fn, userText);
            log.Log(kLogWarning, rc, L"%s::The connection of user %s was made with other credentials.", fn, userText);
        } else {
            log.Log(kLogWarning, rc, L"%s::The same user %s has connected to the remote resource.", fn, userText);
            rc = ERROR_SUCCESS;
        }
    }

    if (rc == ERROR_SUCCESS)
        log.Log(kLogVerbose, 0, L"%s: Connected to resource[%s] with user[%s]", fn, folder, userText);
    return rc;
}

BOOL CheckNetPreConnect(const NET_CONN_INFO* info) {
    static const wchar_t* const fn = L"QxCheckNetPreConnect";
    CModuleLog& log = CfLog();
    if (!NetConnInfoGiven(log, fn, info)) return FALSE;
    const std::wstring domain = NetConnField(info->szDomain);
    const std::wstring user = NetConnField(info->szUserName);
    const std::wstring path = NetConnField(info->szDestPath);
    std::wstring password = NetConnField(info->szPassword);
    const std::wstring account = domain.empty() ? user : domain + L"\\" + user;
    if (QxGetPathDriveType(path.c_str()) != DRIVE_REMOTE) {
        log.Log(kLogInfo, 0, L"%s: [%s] is not a remote path", fn, path.c_str());
        plat::WipeSecret(password.data(), password.size() * sizeof(wchar_t));
        return FALSE;
    }
    const DWORD rc = QxConnectRemoteSource(account.empty() ? nullptr : account.c_str(),
                                           password.empty() ? nullptr : password.c_str(), path.c_str());
    plat::WipeSecret(password.data(), password.size() * sizeof(wchar_t));
    if (rc != ERROR_SESSION_CREDENTIAL_CONFLICT) {
        log.Log(kLogInfo, 0, L"%s: There is no pre-conn", fn);
        return TRUE;
    }
    SetLastError(ERROR_SESSION_CREDENTIAL_CONFLICT);
    log.Log(kLogInfo, ERROR_SESSION_CREDENTIAL_CONFLICT, L"%s: There is pre-conn with different user or password", fn);
    return FALSE;
}

DWORD GetCurrentConnections(std::vector<NET_CONNECTION_ENTRY>& connections) {
    static const wchar_t* const fn = L"QxGetCurrentConnections";
    CModuleLog& log = CfLog();
    connections.clear();
    log.Log(kLogVerbose, 0, L"%s: Begin", fn);

    HANDLE_NETENUM handle = nullptr;
    DWORD rc = WNetOpenEnumW(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, &handle);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s: Fail to WNetOpenEnum", fn);
        return rc;
    }
    std::unique_ptr<unsigned char[]> buffer = NewNetEnumBuffer(log, fn, handle);
    if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD count = 0xFFFFFFFFu;
    DWORD size = kNetEnumBufferBytes;
    rc = WNetEnumResourceW(handle, &count, buffer.get(), &size);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s: Fail to WNetEnumResource", fn);
        WNetCloseEnum(handle);
        return rc;
    }
    const auto* resources = reinterpret_cast<const NETRESOURCEW*>(buffer.get());
    for (DWORD i = 0; i < count; ++i) {
        const std::wstring remote = resources[i].lpRemoteName ? resources[i].lpRemoteName : L"";
        log.Log(kLogVerbose, 0, L"%s: Get share resource[%s]", fn, remote.c_str());
        NET_CONNECTION_ENTRY entry{};
        if (CopyField(remote, entry.remoteName) != ERROR_SUCCESS) {
            // A name cut short could name another share: such an entry is left out.
            log.Log(kLogError, ERROR_FILENAME_EXCED_RANGE, L"%s: Remote name[%s] is too long", fn, remote.c_str());
            continue;
        }
        wchar_t userName[kNameUnits] = {};
        DWORD length = kNameUnits;
        DWORD userRc = WNetGetUserW(remote.c_str(), userName, &length);
        if (userRc != ERROR_SUCCESS) {
            std::wstring drive;
            if (FindMappedDriveOfRemote(remote, drive) != ERROR_SUCCESS) {
                log.Log(kLogError, ERROR_FILE_NOT_FOUND, L"%s: Fail to get mnt for[%s]", fn, remote.c_str());
            } else {
                length = kNameUnits;
                userRc = WNetGetUserW(drive.c_str(), userName, &length);
                if (userRc != ERROR_SUCCESS)
                    log.Log(kLogError, userRc, L"%s: Fail to get user for[%s]", fn, drive.c_str());
            }
        }
        if (userRc == ERROR_SUCCESS) CopyField(userName, entry.userName);
        connections.push_back(entry);
    }
    WNetCloseEnum(handle);
    log.Log(kLogVerbose, 0, L"%s: End", fn);
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" DWORD QxConnectRemoteSource(const wchar_t* user, const wchar_t* password, const wchar_t* folder) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY,
                                    [&] { return ConnectRemoteSource(user, password, folder); });
}

extern "C" DWORD QxDisconnectRemoteSource(const wchar_t* folder, BOOL force, const wchar_t* user) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        return DisconnectRemoteFolder(CfLog(), L"QxDisconnectRemoteSource", folder, force, user);
    });
}

extern "C" BOOL QxCheckNetPreConnect(const NET_CONN_INFO* info) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&] { return CheckNetPreConnect(info); });
}

extern "C" DWORD QxGetCurrentConnections(std::vector<NET_CONNECTION_ENTRY>& connections) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY,
                                    [&] { return GetCurrentConnections(connections); });
}
