// Network share connections: what Windows gave through WNetAddConnection2,
// WNetCancelConnection2, WNetGetConnection, WNetGetUser, the WNet resource
// enumeration, and the server side of NetShareEnum, NetShareGetInfo and
// NetConnectionEnum.
//
// Servers and shares. The files layer's path table (PathMap, paths.conf) maps
// "\\server\share" to a host folder; those are the shares that exist. A server
// exists while some share of it is in the table. Who may connect to a share is
// configured in <data root>/share-accounts.conf (owner-only, 0600), one line
// per account:
//     \\server\share = DOMAIN\user : $pbkdf2-sha256$<iterations>$<salt>$<hash>
// (ShareAccounts::Add writes such lines; a password is never stored, only its
// salted verifier). A line whose account is "*" sets a share password that
// any user name passes with. A share without account lines is open: every
// connection to it succeeds.
//
// Checking a connection, in this order:
//   - a remote name that is not "\\server\share[\folder...]": 67
//     (ERROR_BAD_NET_NAME); a local name that is not "X:": 1200 (ERROR_BAD_DEVICE);
//   - an unknown server: 53 (ERROR_BAD_NETPATH); an unknown share of a known
//     server: 67;
//   - a malformed user name: 2202 (ERROR_BAD_USERNAME);
//   - another connection of the same logon session to the same server under
//     another account or with another password: 1219
//     (ERROR_SESSION_CREDENTIAL_CONFLICT). Without user and password, a new
//     connection borrows the credentials of the existing one, as Windows does;
//   - the account: a user unknown to the server or a wrong password: 1326
//     (ERROR_LOGON_FAILURE); a wrong share password: 86 (ERROR_INVALID_PASSWORD);
//     an account of the server that is not allowed on this share: 5;
//   - a local name already in use in the session, or a drive letter that is a
//     local drive: 85 (ERROR_ALREADY_ASSIGNED); a folder below the share that
//     does not exist, for a drive mapping: 67.
// Without a user name the calling identity's host user name is the account;
// without a password too (null or empty), it passes when the share lists it (the identity has
// already proven itself, as with single sign-on). A user name given without a
// password is checked against the empty password.
//
// Connections belong to the logon session of the calling thread: the
// session of the token it impersonates, or the process's own (the system
// session, shared by every process that does not impersonate). They are kept
// machine-wide in <data root>/net (owner-only), so that all processes of one
// session see the same connections; connections of a session whose process
// has ended are forgotten. A repeated deviceless connection to the same remote
// name raises its use count; cancelling removes the connection whatever the
// count (as WNetCancelConnection2 does). A connection with a local name (a
// drive letter) also sets that letter in the files layer's drive table of the
// calling process (PathMap::SetDrive) to the host folder of its remote name,
// and the cancel restores the letter.
//
// Cancelling without force while the calling process holds files open below
// the connection's folder gives 2401 (ERROR_OPEN_FILES).
//
// The password and the user name's credentials never reach a file, a log or a
// command line; a connection keeps only a keyed digest of its credentials so
// that "the same credentials" can be told.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Errors.h"
#include "Token.h"
#include "WinTypes.h"

constexpr DWORD ERROR_ALREADY_ASSIGNED = 85;
constexpr DWORD ERROR_BAD_DEVICE = 1200;
constexpr DWORD ERROR_CONNECTION_UNAVAIL = 1201;
constexpr DWORD ERROR_DEVICE_ALREADY_REMEMBERED = 1202;
constexpr DWORD ERROR_NO_NET_OR_BAD_PATH = 1203;
constexpr DWORD ERROR_NO_NETWORK = 1222;
constexpr DWORD ERROR_NETWORK_UNREACHABLE = 1231;
constexpr DWORD ERROR_NO_SUCH_LOGON_SESSION = 1312;
constexpr DWORD ERROR_BAD_USERNAME = 2202;
constexpr DWORD ERROR_NOT_CONNECTED = 2250;
constexpr DWORD ERROR_OPEN_FILES = 2401;
constexpr DWORD NERR_Success = 0;

constexpr DWORD RESOURCE_CONNECTED = 1;
constexpr DWORD RESOURCE_GLOBALNET = 2;
constexpr DWORD RESOURCE_REMEMBERED = 3;
constexpr DWORD RESOURCETYPE_ANY = 0;
constexpr DWORD RESOURCETYPE_DISK = 1;
constexpr DWORD RESOURCEDISPLAYTYPE_GENERIC = 0;
constexpr DWORD RESOURCEDISPLAYTYPE_DOMAIN = 1;
constexpr DWORD RESOURCEDISPLAYTYPE_SERVER = 2;
constexpr DWORD RESOURCEDISPLAYTYPE_SHARE = 3;
constexpr DWORD RESOURCEUSAGE_CONNECTABLE = 0x1;
constexpr DWORD RESOURCEUSAGE_CONTAINER = 0x2;
constexpr DWORD RESOURCEUSAGE_ATTACHED = 0x10;
constexpr DWORD CONNECT_UPDATE_PROFILE = 0x1;
constexpr DWORD STYPE_DISKTREE = 0;

// A network resource. In an enumeration buffer the strings lie in the same
// buffer, behind the records.
struct NETRESOURCEW {
    DWORD dwScope;
    DWORD dwType;
    DWORD dwDisplayType;
    DWORD dwUsage;
    wchar_t* lpLocalName;
    wchar_t* lpRemoteName;
    wchar_t* lpComment;
    wchar_t* lpProvider;
};

// NetShareEnum / NetShareGetInfo level 502 (the parts the engine reads).
struct SHARE_INFO_502 {
    std::wstring netname;
    DWORD type = STYPE_DISKTREE;
    std::wstring remark;
    std::wstring path;  // the share's folder as the server sees it (a host path here)
};
// NetConnectionEnum level 1.
struct CONNECTION_INFO_1 {
    DWORD id = 0;
    DWORD type = STYPE_DISKTREE;
    DWORD numOpens = 0;
    DWORD numUsers = 1;
    DWORD time = 0;         // seconds since the connection was made
    std::wstring username;  // the account the connection runs under
    std::wstring netname;   // the client's computer name or address
};

namespace plat {

// The accounts allowed on shares (share-accounts.conf). Every call rereads
// the file, so other processes' changes are seen.
class ShareAccounts {
public:
    // Adds or replaces the account's entry of the share; "*" sets the share
    // password. The file is rewritten atomically and stays 0600.
    // ERROR_INVALID_PARAMETER for a malformed share or account.
    static DWORD Add(const std::wstring& server, const std::wstring& share, const std::wstring& account,
                     const std::wstring& password);
    static DWORD Remove(const std::wstring& server, const std::wstring& share, const std::wstring& account);
    // The account names of a share (no verifiers).
    static std::vector<std::wstring> List(const std::wstring& server, const std::wstring& share);
};

// The logon session of the calling thread (of its impersonation token, else
// of the process).
LUID CurrentLogonSession();

// The drive letters present for the calling thread, as GetLogicalDrives
// answers (bit 0 = A): the system drive C:, configured letters whose folder
// exists, default letters whose folder under the data root holds anything
// (every lookup of a letter makes its empty default folder, so an untouched
// letter stays free), and letters mapped to a share in the calling session.
DWORD LogicalDriveMask();
// True when the drive letter is mapped to a share in the calling session.
bool IsNetworkDrive(wchar_t letter);

// True when the calling session holds a connection to the remote name's
// server that was made with this account (without case; a "DOMAIN\" prefix
// on either side is ignored) and this password. An empty user means the
// calling identity's account.
bool SessionHasConnectionWithCredentials(const std::wstring& remoteName, const std::wstring& user,
                                         const std::wstring& password);

// True when the calling session holds a connection to one of the shares of
// the server (without case), whatever its account.
bool SessionHasConnectionToShares(const std::wstring& server, const std::vector<std::wstring>& shares);

// Tests: a hook asked before each connection attempt; returning true makes
// *result the attempt's answer without any check (1203, 1222, 1202, ...).
struct ConnectAttempt {
    std::wstring localName;  // "" or "X:"
    std::wstring remoteName;
    std::wstring user;  // as given ("" for none)
};
using ConnectFaultHook = std::function<bool(const ConnectAttempt&, DWORD* result)>;
void SetConnectFaultHookForTesting(ConnectFaultHook hook);

}  // namespace plat

// The Windows calls of the same names. They return the Win32 code and also
// set the thread's last error.
DWORD WNetAddConnection2W(const NETRESOURCEW* resource, const wchar_t* password, const wchar_t* user, DWORD flags);
DWORD WNetCancelConnection2W(const wchar_t* name, DWORD flags, BOOL force);
// The remote name of a local name ("X:"); ERROR_NOT_CONNECTED when the letter is
// not mapped, ERROR_MORE_DATA (and the needed length) when it does not fit.
DWORD WNetGetConnectionW(const wchar_t* localName, wchar_t* remoteName, DWORD* length);
// The account of a connection, asked by its local name or its remote name.
DWORD WNetGetUserW(const wchar_t* name, wchar_t* userName, DWORD* length);
// Enumerations: RESOURCE_CONNECTED (the calling session's connections) or
// RESOURCE_GLOBALNET under a server container (its shares).
using HANDLE_NETENUM = void*;
DWORD WNetOpenEnumW(DWORD scope, DWORD type, DWORD usage, const NETRESOURCEW* container, HANDLE_NETENUM* handle);
// Fills the buffer with as many records as fit (their strings at the back of
// the buffer). 0 when every wanted record fitted; ERROR_MORE_DATA when some
// were left for the next call (those that fitted are returned; when not even
// one fits, *bufferSize tells the size needed); ERROR_NO_MORE_ITEMS when none
// is left. *count: in, the most wanted (0xFFFFFFFF for all); out, the number
// returned.
DWORD WNetEnumResourceW(HANDLE_NETENUM handle, DWORD* count, void* buffer, DWORD* bufferSize);
DWORD WNetCloseEnum(HANDLE_NETENUM handle);

// Server side (level 502 / level 1). ERROR_BAD_NETPATH for an unknown server,
// 2310 (NERR_NetNameNotFound) for an unknown share.
constexpr DWORD NERR_NetNameNotFound = 2310;
DWORD NetShareEnum(const std::wstring& server, std::vector<SHARE_INFO_502>* shares);
DWORD NetShareGetInfo(const std::wstring& server, const std::wstring& share, SHARE_INFO_502* info);
// The connections of every client (all sessions, all processes of this
// machine) to a share; the server records this machine by its loopback
// address, "127.0.0.1".
DWORD NetConnectionEnum(const std::wstring& server, const std::wstring& share, std::vector<CONNECTION_INFO_1>* list);

DWORD GetLogicalDrives();
