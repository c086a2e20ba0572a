// The remote node probe: what a host has installed of the product family (the
// backup agent, the central DOV application, the backup server and its role),
// whether SQL Server or Exchange runs there, and which Windows. Facts come
// from the host's registry (RegConnectRegistryW) and service manager, reached
// through a connection to its ADMIN$ share made under the caller's account; a
// host of none is this computer.
//
// Registry views of a host: view A is the 64-bit view on a 64-bit host, else
// the 32-bit view when this computer is 64-bit, else the default view; view B
// the 32-bit view on a 64-bit host, else the default view.
#pragma once

#include <string>

#include "WinTypes.h"

namespace webnative {

// What ScanRemoteNode found; the native hands it to the Java node object.
struct NodeFacts {
    bool sqlServer = false;
    bool exchange = false;
    bool agent = false;
    DWORD agentMajor = 0, agentMinor = 0, agentBuild = 0, productType = 0, updateVersion = 0;
    DWORD agentPort = 0;
    std::wstring agentUrl, agentUuid;
    bool backupServer = false;
    DWORD serverMajor = 0, serverMinor = 0, serverBuild = 0;
    bool primary = false, central = false, branch = false, standAlone = false;
    DWORD serverPort = 0;
    std::wstring serverProtocol;
    std::wstring osVersion, osName, osType;
};

// What GetRemoteDovInfo found.
struct DovFacts {
    bool installed = false;
    DWORD port = 0;
    std::wstring url;
};

// The probe functions, each with the host (none: this computer). A host is
// reached through its remote registry first; that failure is the result.
DWORD CheckNoxInstallation(const wchar_t* host, bool* installed);
DWORD CheckDovInstallation(const wchar_t* host, bool* installed);
DWORD CheckBackupServerInstallation(const wchar_t* host, bool* installed);
DWORD CheckExchangeInstallation(const wchar_t* host, bool* installed);
DWORD CheckSQLServerInstallation(const wchar_t* host, bool* installed);
DWORD GetNoxWebServiceInfo(const wchar_t* host, DWORD* port, std::wstring* url);
DWORD GetDovWebServerInfo(const wchar_t* host, DWORD* port, std::wstring* url);
// Major, Minor and Build must be there; a missing ProductType or
// UpdateVersionNumber counts as 0.
DWORD GetNoxVersion(const wchar_t* host, NodeFacts* facts);
// The result of reading "GUID"; the identifier is set only when it deciphers.
DWORD GetNoxGuid(const wchar_t* host, std::wstring* guid);
// The packed "HalcyonYk" value; 13 when it is shorter than its version word.
DWORD GetBackupServerVersion(const wchar_t* host, DWORD* major, DWORD* minor, DWORD* build);
DWORD GetBackupServerPortProtocol(const wchar_t* host, DWORD* port, std::wstring* protocol);
bool IsPrimaryBackupServer(const wchar_t* host);
bool IsStandAloneBackupServer(const wchar_t* host);
// Version text (CurrentVersion, with "(CurrentBuild)" when there is one),
// product name and "64-bit" or "32-bit".
DWORD GetOsInfo(const wchar_t* host, std::wstring* version, std::wstring* name, std::wstring* wordSize);

// scanRemoteNode without the Java object: 0 and the facts, or the error of
// the failing step (1326 for a missing user or password, 1060 when the host
// has no remote registry service). A missing or empty host is 0 with nothing
// done. The calling thread's impersonation is ended before it returns.
DWORD ScanRemoteNode(const wchar_t* host, const wchar_t* user, const wchar_t* password, NodeFacts* facts);
// getRemoteDovInfo without the Java object: the local account is impersonated
// for a remote host, the host's account for this computer.
DWORD GetRemoteDovInfo(const wchar_t* localUser, const wchar_t* localDomain, const wchar_t* localPassword,
                       const wchar_t* host, const wchar_t* user, const wchar_t* password, DovFacts* facts);

}  // namespace webnative
