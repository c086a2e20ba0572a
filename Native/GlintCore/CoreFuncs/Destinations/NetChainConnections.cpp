#include "Destinations/NetChainConnections.h"

#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "CoreFuncsMain.h"
#include "Destinations/DevSigFile.h"
#include "Destinations/NetConnections.h"
#include "Destinations/QorGlintDev.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "HostServices/DriveTypes.h"
#include "Secret.h"
#include "ShareConnections.h"
#include "Text.h"
#include "Volumes.h"

namespace {

// A chain longer than this is not a chain but damaged signatures.
constexpr size_t kMaxChainFolders = 4096;
constexpr DWORD kErrorBadEnvironment = 10;  // ERROR_BAD_ENVIRONMENT

// Keys compare as UTF-16 text.
struct U16Less {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return plat::ToU16(a) < plat::ToU16(b); }
};

// The process-wide table: made when the library loads, freed when it unloads.
struct PathTable {
    std::mutex lock;
    std::map<std::wstring, std::unique_ptr<NET_PATH_INFO>, U16Less> entries;
    std::mutex counterLock;
    DWORD counter = 0;
};
PathTable g_table;

DWORD NextChainId() {
    std::lock_guard<std::mutex> g(g_table.counterLock);
    if (++g_table.counter == 0) ++g_table.counter;  // 0 means "no chain id"
    return g_table.counter;
}

void WipeText(std::wstring& text) { plat::WipeSecret(text.data(), text.size() * sizeof(wchar_t)); }

// The neighbours of a folder as its signature file names them, read through
// the destination object.
class DevChainLinks : public INetChainLinks {
public:
    bool HasNeighbour(const std::wstring& folder, bool previous) override {
        return dev_.CheckNextPrevExist(DevSigPathOf(folder), previous ? TRUE : FALSE) != FALSE;
    }
    DWORD GetNeighbour(const std::wstring& folder, bool previous, NET_CONN_INFO* info) override {
        return dev_.GetNetConnFromDest(folder, info, previous ? TRUE : FALSE);
    }

private:
    CQorGlintDev dev_;
};

INetChainLinks* g_links = nullptr;  // null: a DevChainLinks per walk

}  // namespace

std::wstring JoinAccount(const std::wstring& domain, const std::wstring& user) {
    if (domain.empty()) return user;
    if (domain.back() == L'\\') return domain + user;
    return domain + L"\\" + user;
}

std::wstring MakePathKey(const std::wstring& path) {
    std::wstring key = path;
    TrimTrailingSlash(key);
    return plat::ToUpper(key);
}

INetChainLinks* SetNetChainLinks(INetChainLinks* links) {
    INetChainLinks* previous = g_links;
    g_links = links;
    return previous;
}

// ---- CNetPath ----------------------------------------------------------------------------

DWORD CNetPath::AddPath(const std::wstring& path, DWORD* chainId) {
    static const wchar_t* const fn = L"CNetPath::AddPath";
    DWORD ignored = 0;
    if (!chainId) chainId = &ignored;
    const std::wstring key = MakePathKey(path);
    std::lock_guard<std::mutex> g(g_table.lock);
    auto it = g_table.entries.find(key);
    if (it == g_table.entries.end()) {
        std::unique_ptr<NET_PATH_INFO> info(new (std::nothrow) NET_PATH_INFO{});
        if (!info) {
            CfLog().Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: There is no enough memory for net info", fn);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (*chainId == 0) *chainId = NextChainId();
        info->chainId = *chainId;
        info->refCount = 1;
        g_table.entries.emplace(key, std::move(info));
        return ERROR_SUCCESS;
    }
    if (!it->second) return ERROR_INVALID_DATA;
    if (*chainId == 0) *chainId = it->second->chainId;
    ++it->second->refCount;
    return ERROR_SUCCESS;
}

DWORD CNetPath::RemovePath(const std::wstring& path) {
    static const wchar_t* const fn = L"CNetPath::RemovePath";
    const std::wstring key = MakePathKey(path);
    std::lock_guard<std::mutex> g(g_table.lock);
    auto it = g_table.entries.find(key);
    if (it == g_table.entries.end()) {
        CfLog().Log(kLogInfo, 0, L"%s: The path[%s] doesn't exist", fn, key.c_str());
        return ERROR_SUCCESS;
    }
    if (!it->second) {
        CfLog().Log(kLogError, kErrorBadEnvironment, L"%s: Found the path[%s] without net info", fn, key.c_str());
        return kErrorBadEnvironment;
    }
    const DWORD before = it->second->refCount--;
    if (before > 1) return ERROR_OPEN_FILES;
    g_table.entries.erase(it);
    CfLog().Log(kLogInfo, 0, L"%s: The path[%s] is removed", fn, key.c_str());
    return ERROR_SUCCESS;
}

DWORD CNetPath::GetPathInChain(DWORD chainId, std::vector<std::wstring>& keys) {
    static const wchar_t* const fn = L"CNetPath::GetPathInChain";
    std::lock_guard<std::mutex> g(g_table.lock);
    for (const auto& [key, info] : g_table.entries) {
        if (!info) {
            CfLog().Log(kLogError, kErrorBadEnvironment, L"%s: Found the path[%s] without net info", fn, key.c_str());
            continue;
        }
        if (info->chainId != chainId) continue;
        CfLog().Log(kLogInfo, 0, L"%s: Found destination[%s] in chain[%u]", fn, key.c_str(), chainId);
        keys.push_back(key);
    }
    return ERROR_SUCCESS;
}

bool CNetPath::GetPathInfo(const std::wstring& path, NET_PATH_INFO* info) {
    std::lock_guard<std::mutex> g(g_table.lock);
    auto it = g_table.entries.find(MakePathKey(path));
    if (it == g_table.entries.end() || !it->second) return false;
    if (info) *info = *it->second;
    return true;
}

// ---- QxNetMgr ------------------------------------------------------------------------------

DWORD QxNetMgr::AccessDest(const NET_CONN_INFO& info, DWORD* chainId) {
    static const wchar_t* const fn = L"QxNetMgr::AccessDest";
    CModuleLog& log = CfLog();
    const std::wstring path = NetConnField(info.szDestPath);
    if (QxGetPathDriveType(path.c_str()) == DRIVE_REMOTE) {
        const std::wstring account = JoinAccount(NetConnField(info.szDomain), NetConnField(info.szUserName));
        std::wstring password = NetConnField(info.szPassword);
        const DWORD rc = QxConnectRemoteSource(account.empty() ? nullptr : account.c_str(),
                                               password.empty() ? nullptr : password.c_str(), path.c_str());
        WipeText(password);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"%s: Fail to connect[%s, %s]", fn, path.c_str(), account.c_str());
            return rc;
        }
        const DWORD added = CNetPath::AddPath(path, chainId);
        if (added != ERROR_SUCCESS) log.Log(kLogError, added, L"%s: Failed to add net path[%s]", fn, path.c_str());
        return ERROR_SUCCESS;
    }
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_SUCCESS;
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input path[%s] is not a directory", fn, path.c_str());
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD rc = GetLastError();
    log.Log(kLogError, rc, L"%s: Cannot access local path[%s]", fn, path.c_str());
    return rc ? rc : ERROR_PATH_NOT_FOUND;
}

DWORD QxNetMgr::InitDest(const NET_CONN_INFO& info, DWORD* chainId) {
    static const wchar_t* const fn = L"QxNetMgr::InitDest";
    CModuleLog& log = CfLog();
    DWORD id = 0;
    const std::wstring path = NetConnField(info.szDestPath);
    DWORD rc = AccessDest(info, &id);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s: Cannot access[%s, %s, %s]", fn, path.c_str(), NetConnField(info.szDomain).c_str(),
                NetConnField(info.szUserName).c_str());
        return rc;
    }

    std::unique_ptr<DevChainLinks> ownLinks;
    INetChainLinks* links = g_links;
    if (!links) {
        ownLinks = std::make_unique<DevChainLinks>();
        links = ownLinks.get();
    }

    // Every folder is counted once per walk: a folder that a damaged signature
    // names again would otherwise hold a reference that no done ever drops.
    std::set<std::wstring> visited{MakePathKey(path)};
    for (const bool previous : {true, false}) {
        const wchar_t* const endLine =
            previous ? L"%s: There is no prev dest based on[%s]" : L"%s: There is no next dest based on[%s]";
        std::wstring current = path;
        for (;;) {
            if (!links->HasNeighbour(current, previous)) break;
            NET_CONN_INFO neighbour{};
            rc = links->GetNeighbour(current, previous, &neighbour);
            if (rc != ERROR_SUCCESS) {
                log.Log(kLogError, rc, L"%s: Fail to get dest info from[%s]", fn, current.c_str());
                break;
            }
            const std::wstring next = NetConnField(neighbour.szDestPath);
            if (visited.count(MakePathKey(next)) || visited.size() >= kMaxChainFolders) {
                plat::WipeSecret(&neighbour, sizeof neighbour);
                log.Log(kLogError, ERROR_CANT_RESOLVE_LOOP, L"%s: Destination[%s] is already in the chain walk", fn,
                        next.c_str());
                break;
            }
            rc = AccessDest(neighbour, &id);
            const std::wstring domain = NetConnField(neighbour.szDomain);
            const std::wstring user = NetConnField(neighbour.szUserName);
            plat::WipeSecret(&neighbour, sizeof neighbour);
            if (rc != ERROR_SUCCESS) {
                log.Log(kLogError, rc, L"%s: Cannot access[%s, %s, %s]", fn, next.c_str(), domain.c_str(),
                        user.c_str());
                break;
            }
            visited.insert(MakePathKey(next));
            current = next;
        }
        log.Log(kLogInfo, 0, endLine, fn, current.c_str());
    }
    if (chainId) *chainId = id;
    return ERROR_SUCCESS;
}

DWORD QxNetMgr::DoneInitDest(DWORD chainId) {
    static const wchar_t* const fn = L"QxNetMgr::DoneInitDest";
    CModuleLog& log = CfLog();
    std::vector<std::wstring> keys;
    DWORD rc = CNetPath::GetPathInChain(chainId, keys);
    if (rc != ERROR_SUCCESS) log.Log(kLogError, rc, L"%s: Failed to get path in chain[%u]", fn, chainId);
    for (const std::wstring& key : keys) {
        rc = CNetPath::RemovePath(key);
        if (rc == ERROR_OPEN_FILES) {
            log.Log(kLogInfo, 0, L"%s: The reference to path[%s] has been decremented", fn, key.c_str());
        } else if (rc == ERROR_SUCCESS) {
            log.Log(kLogInfo, 0, L"%s: The path[%s] is not used any more, cut it off", fn, key.c_str());
            const DWORD cut = QxDisconnectRemoteSource(key.c_str(), TRUE, nullptr);
            if (cut != ERROR_SUCCESS)
                log.Log(kLogError, cut, L"%s: Fail to disconnect[%s]", fn, key.c_str());
            else
                log.Log(kLogInfo, 0, L"%s: Succeed to disconnect[%s]", fn, key.c_str());
        }
    }
    return ERROR_SUCCESS;
}

// ---- Exports -------------------------------------------------------------------------------

extern "C" DWORD QxNetMgrInitDest(const wchar_t* destPath, DWORD* chainId, const wchar_t* user,
                                  const wchar_t* password) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxNetMgrInitDest";
        if (!destPath || !*destPath) {
            CfLog().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input dest is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        NET_CONN_INFO info{};
        // A text cut to the field would name another folder or hold another
        // password: refused whole.
        const bool fits = SetNetConnField(info.szDestPath, destPath) &&
                          SetNetConnField(info.szUserName, user ? user : L"") &&
                          SetNetConnField(info.szPassword, password ? password : L"");
        if (!fits) {
            plat::WipeSecret(&info, sizeof info);
            CfLog().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input dest, user or password is too long", fn);
            return ERROR_INVALID_PARAMETER;
        }
        DWORD id = 0;
        const DWORD rc = QxNetMgr().InitDest(info, &id);
        plat::WipeSecret(&info, sizeof info);
        if (chainId) *chainId = rc == ERROR_SUCCESS ? id : 0;
        return rc;
    });
}

extern "C" DWORD QxNetMgrDoneInitDest(DWORD chainId) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_SUCCESS, [&] { return QxNetMgr().DoneInitDest(chainId); });
}
