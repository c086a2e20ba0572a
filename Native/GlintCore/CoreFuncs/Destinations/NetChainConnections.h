// The network connections of destination chains, counted per folder.
//
// QxNetMgrInitDest (NetConnections.h) connects every network folder of a
// chain and records each connected folder in a process-wide table with a
// reference count and the chain id under which it was first added;
// QxNetMgrDoneInitDest drops one reference per folder of the chain and
// disconnects the folders that nobody uses any more. Several jobs of one
// process may prepare overlapping chains at once: a folder stays connected
// until its last user is done.
#pragma once

#include <string>
#include <vector>

#include "NetConnInfo.h"
#include "WinTypes.h"

struct NET_PATH_INFO {
    DWORD refCount;
    DWORD chainId;
};

// The account text of a record: the domain, a backslash (left out when the
// domain already ends in one) and the user; the user alone when the domain is
// empty.
std::wstring JoinAccount(const std::wstring& domain, const std::wstring& user);

// The table key of a folder: TrimTrailingSlash, then upper case.
std::wstring MakePathKey(const std::wstring& path);

// The process-wide table of connected chain folders. Every operation holds the
// table lock for its whole run. Safe from any thread.
class CNetPath {
public:
    // Adds one reference. A new folder takes the caller's chain id, or, when
    // that is 0, a new id that is given back; a known folder keeps its own id
    // (given back when the caller's is 0). 0, or 8 without memory.
    static DWORD AddPath(const std::wstring& path, DWORD* chainId);
    // Drops one reference: 2401 while others remain, 0 when the entry was
    // removed (or was not there), 10 for an entry without its information.
    static DWORD RemovePath(const std::wstring& path);
    // The keys of the entries added under the chain id, in key order.
    static DWORD GetPathInChain(DWORD chainId, std::vector<std::wstring>& keys);
    // The entry of a folder; false when it is not in the table (tests, queries).
    static bool GetPathInfo(const std::wstring& path, NET_PATH_INFO* info);
};

// How the chain walk learns a folder's neighbours: through the destination
// object's signature readers. Tests replace it.
class INetChainLinks {
public:
    virtual ~INetChainLinks() = default;
    // True when the folder's signature can be read and names a previous
    // (previous true) or a next destination.
    virtual bool HasNeighbour(const std::wstring& folder, bool previous) = 0;
    // 0 and the neighbour's record (path and deciphered credentials) from the
    // folder's signature, or the reader's code.
    virtual DWORD GetNeighbour(const std::wstring& folder, bool previous, NET_CONN_INFO* info) = 0;
};
// The links the exports use; null restores the destination object's.
// Returns the previous one. Not synchronised with walks in flight.
INetChainLinks* SetNetChainLinks(INetChainLinks* links);

class QxNetMgr {
public:
    QxNetMgr() = default;
    QxNetMgr(const QxNetMgr&) = delete;
    QxNetMgr& operator=(const QxNetMgr&) = delete;

    // Makes one destination folder usable: a remote folder is connected and
    // recorded under *chainId; a local folder must be an existing directory.
    DWORD AccessDest(const NET_CONN_INFO& info, DWORD* chainId);
    // Accesses the destination, then walks its previous and its next
    // neighbours as far as they can be reached. A folder met twice ends that
    // direction, so a signature loop cannot make the walk endless.
    DWORD InitDest(const NET_CONN_INFO& info, DWORD* chainId);
    DWORD DoneInitDest(DWORD chainId);
};
