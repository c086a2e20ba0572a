// The hosts the account natives work on: a NetBIOS name, a DNS name, an IPv4
// or an IPv6 address. Whether a host is this computer, the reverse name of an
// address, the redirector's name of an IPv6 address, and connections to a
// host's administrative share. A host of none (empty) means this computer:
// the connection functions then do nothing.
//
// The functions act with the identity of the calling thread; a connection
// belongs to the logon session of that identity.
#pragma once

#include <string>

#include "Registry.h"
#include "ShareConnections.h"
#include "WinTypes.h"

namespace webnative {

// The longest reverse name, in characters.
inline constexpr size_t kHostNameChars = 259;

// True when the host names this computer: its NetBIOS name, its DNS host
// name (for a host without a dot) or fully qualified name (with one), or an
// address whose reverse name is one of those; case is ignored.
bool IsLocalMachine2(const std::wstring& host);
// True and the reverse name (at most 259 characters) of an IPv4 or IPv6
// address text. A text with neither "." nor ":" is false at once, without a
// look-up. A data root with a resolver table ("resolver/hosts") answers from
// it alone.
bool GetNameFromIP(const std::wstring& text, std::wstring* name);
// True when the local Windows major version is 6 or more.
bool IsVistaOrLater();
// An IPv6 address as the redirector names it: its canonical text (so every
// spelling of one address gives one name) with each ":" a "-", a zone as "s"
// and its letters and digits, and ".ipv6-literal.net" appended ("fe80::1%4"
// gives "fe80--1s4.ipv6-literal.net"). Any other host, also a text with ":"
// that is no IPv6 address, stays as it is.
std::wstring Ipv6LiteralName(const std::wstring& host);
// "\\<host>\ADMIN$" with the host rewritten.
std::wstring AdminSharePath(const std::wstring& host);
// The network resource of a connection to the share remoteName names (the
// string must outlive the resource): global, disk, connectable, no local
// device, the comment "Lumeno Vantor Login", any provider.
NETRESOURCEW AdminShareResource(std::wstring* remoteName);
// The account a connection to the host is made as: a user without "\" is
// qualified with the host (rewritten).
std::wstring QualifiedAccount(const std::wstring& host, const std::wstring& user);

// Adds a connection to the host's ADMIN$ share: 0 for none host; 87 for a
// null or empty user or a null password; else the connection's result.
DWORD Connect(const wchar_t* host, const wchar_t* user, const wchar_t* password);
// Cancels the connection to the host's ADMIN$ share by force, failures
// ignored; a leading "\\" of the host is dropped.
void Disconnect(const wchar_t* host);
// Cancels the connection to the host's ipc$ by force, failures ignored.
void TerminateSession(const wchar_t* host);

// What CheckWindowsService finds of a service.
struct ServiceFlags {
    bool exists = false;
    bool disabled = false;
    bool running = false;
};
// 0 and the flags of the host's service; a service that does not exist (or
// has an invalid name) is 0 with exists false; 87 for none name; else the
// service manager's error.
DWORD CheckWindowsService(const wchar_t* host, const wchar_t* name, ServiceFlags* flags);
// Starts the host's "RemoteRegistry" and follows it for up to 59 seconds of
// the wait clock: 0 once it runs (at once when it ran already), 1053 when it
// never came up, else the failing call's error.
DWORD StartWindowsService(const wchar_t* host);
// Sends "RemoteRegistry" the stop control unless it is stopped or stopping:
// 0 or the failing call's error.
DWORD StopWindowsService(const wchar_t* host);
// 0 when the calling identity may read the host's HKLM\SYSTEM, else the error;
// the host's IPC session is ended afterwards.
DWORD CheckAdminRights(const wchar_t* host);
// True when the host's registry names a "ProgramFilesDir (x86)".
bool Is64BitMachine(const wchar_t* host);
// The host's HKEY_LOCAL_MACHINE (RegConnectRegistryW; this machine's for none
// host or one naming this computer): 0, 5 without a connection to the host,
// 53 for a host not reached or whose remote registry does not run.
LSTATUS ConnectRegistry(const wchar_t* host, plat::RegKey* root);

}  // namespace webnative
