// Remote source connections and the connections of destination chains.
//
// A folder on a network share (\\server\share\...) is connected with the
// credentials stored for it before the engine touches it, and the connection
// is dropped when the engine is done. Connections belong to the logon session
// of the calling identity: a thread that impersonates the service account
// (QxImpersonate) makes connections of the service account's session.
//
// Windows keeps one set of credentials per server and logon session: a second
// connection to a server under another account fails with 1219
// (ERROR_SESSION_CREDENTIAL_CONFLICT). QxConnectRemoteSource tells that case
// apart from a real failure and succeeds when the existing connection is the
// caller's own.
//
// Connection attempts for one account are serialised across all processes by
// the machine-wide mutex "Global\<short name>" (NetConnectionMutexName).
//
// Passwords are never logged; only user names appear in log lines.
#pragma once

#include <string>
#include <vector>

#include <memory>

#include "CoreFuncsDestinations.h"
#include "KernelObjects.h"
#include "ModuleLog.h"
#include "NetConnInfo.h"
#include "ShareConnections.h"
#include "WinTypes.h"

constexpr DWORD kNetConnectAttempts = 10;
constexpr DWORD kNetCancelAttempts = 10;

// ---- Helpers shared by the connection code ------------------------------------------

// The account's connection mutex (NetConnectionMutexName), created and held for
// a scope; when it cannot be created that is logged ("%s: Fail to
// CreateMutexW[%s]") and the work goes on without it.
class NetConnectionMutex {
public:
    NetConnectionMutex(const wchar_t* fn, const wchar_t* user, CModuleLog& log);
    ~NetConnectionMutex();
    NetConnectionMutex(const NetConnectionMutex&) = delete;
    NetConnectionMutex& operator=(const NetConnectionMutex&) = delete;

private:
    std::unique_ptr<plat::NamedMutex> mutex_;
    bool held_ = false;
};

// The disconnect of QxDisconnectRemoteSource, logging under the operation name
// fn to log: the drive letter mapped to the folder is cancelled in place of
// its UNC name; open files are waited for (5000 ms, ten tries) unless forced.
DWORD DisconnectRemoteFolder(CModuleLog& log, const wchar_t* fn, const wchar_t* folder, BOOL force,
                             const wchar_t* user);

// "Global\" and the account's short name: "administrator" for a null or empty
// user, the text after the first backslash of "DOMAIN\user", else the whole
// name (a user principal name stays whole).
std::wstring NetConnectionMutexName(const wchar_t* user);
// The bytes one WNetEnumResourceW call fills.
constexpr DWORD kNetEnumBufferBytes = 16384;
// A buffer of kNetEnumBufferBytes for the enumeration; null when memory is
// short, which is logged ("%s: Fail to allocate memory for net resource
// buffer") and closes the enumeration.
std::unique_ptr<unsigned char[]> NewNetEnumBuffer(CModuleLog& log, const wchar_t* fn, HANDLE_NETENUM handle);
// A disk resource of the whole network, as WNetAddConnection2W and
// WNetOpenEnumW take it: the remote name, its display type and usage, and
// the local drive and comment when given. It points into the caller's strings.
NETRESOURCEW NetDiskResource(wchar_t* remote, DWORD displayType, DWORD usage, wchar_t* local = nullptr,
                             wchar_t* comment = nullptr);
// False for a null info, logged ("%s: Input pInfo is null") with last error 87.
bool NetConnInfoGiven(CModuleLog& log, const wchar_t* fn, const NET_CONN_INFO* info);
// The remote name of a folder: one trailing backslash removed, or when it does
// not end in one, one trailing slash.
std::wstring NetRemoteNameOfFolder(const std::wstring& folder);
// True when the path below the server lies on the share: both without their
// trailing separators and with one backslash appended, the path begins with the
// share (case-sensitive), so "data" holds "data\backup" but not "database".
bool IsPathOnShare(const std::wstring& share, const std::wstring& path);
// The users of the connections this machine holds to the folder's share, as
// the server lists them. 87 for a folder that is not \\server\share...; else
// the last status of the share enumeration.
DWORD ListLocalShareUsers(const std::wstring& folder, std::vector<std::wstring>& users);
// True when some entry equals the user without case, also after dropping a
// "DOMAIN\" prefix on either side.
bool IsSameUserInList(const std::vector<std::wstring>& users, const std::wstring& user);
// 0 and the drive ("X:") mapped to the remote name, scanning Z down to A; 2
// when none is.
DWORD FindMappedDriveOfRemote(const std::wstring& remoteName, std::wstring& drive);

// The waits between connection and cancel attempts (500, 1000 and 5000 ms).
// Tests replace them to count the waits instead of sleeping; null restores
// the real sleep. Returns the previous function.
using NetWaitFunction = void (*)(DWORD milliseconds);
NetWaitFunction SetNetWaitFunction(NetWaitFunction wait);
void NetWait(DWORD milliseconds);
