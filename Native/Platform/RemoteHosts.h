// Remote hosts. This machine reaches no other machine's registry or service
// manager; a remote host is another data root on this machine (DataRoot.h),
// named in the host table <data root>/hosts.conf, one line per name:
//
//     srv1 = /srv/hosts/srv1
//     srv1.corp.example = /srv/hosts/srv1
//
// (names without case, "#" and ";" begin comment lines; the table is read
// anew on every call, so other processes' changes are seen). The host's
// registry is the registry database of its root and its services are the
// service entries and states of that root (Registry.h, ServiceControl.h).
//
// A caller reaches a host's registry or service manager as Windows lets it
// reach another machine's: the name must be in the table with a root that is
// a folder (else 53, ERROR_BAD_NETPATH), and the calling session (the logon
// session of the thread's impersonation, else the process's) must hold a
// connection to the host's ADMIN$ or IPC$ share by that name (else 5,
// ERROR_ACCESS_DENIED). The share layer checked the connection's account
// against the accounts of that share when it was made (ShareConnections.h).
#pragma once

#include <string>

#include "WinTypes.h"

namespace plat {

// True for a null or empty machine name, ".", "localhost" and this machine's
// host and NetBIOS names (without case, leading "\\" dropped).
bool IsThisMachineName(const wchar_t* machine);
// True and the host's data root (an absolute host path) when the host table
// names the machine (leading "\\" dropped) with a root that is a folder.
bool HostDataRoot(const std::wstring& machine, std::string* root);
// 0 and the host's data root when the calling session may reach the host; 53
// for a host the table does not name, 5 for a session without a connection to
// its ADMIN$ or IPC$ share.
DWORD ReachHost(const std::wstring& machine, std::string* root);

}  // namespace plat
