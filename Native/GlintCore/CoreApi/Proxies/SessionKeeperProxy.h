// CSessionKeeperProxy: SessionKeeper loaded on first use, by absolute path
// from CoreApi's folder, and its three catalog and full-session exports bound
// by name at the start of every call. The library is never unloaded.
#pragma once

#include <string>
#include <vector>

#include "ModuleLog.h"
#include "Module.h"
#include "SessionKeeper.h"

namespace coreapi {

class CSessionKeeperProxy {
public:
    // The library file the proxy loads (the module's own uses libSessionKeeper.so beside CoreApi).
    explicit CSessionKeeperProxy(std::wstring libraryPath) : path_(std::move(libraryPath)) {}
    virtual ~CSessionKeeperProxy() { library_.Detach(); }
    CSessionKeeperProxy(const CSessionKeeperProxy&) = delete;
    CSessionKeeperProxy& operator=(const CSessionKeeperProxy&) = delete;

    // Loads when not yet loaded and looks the three names up again: 0,
    // kProxyNoLibrary (logged) or kProxyNoFunction. No lock: two first calls
    // may both load; the second load only counts the library up.
    DWORD Bind(CModuleLog& log);

    // The calls; kProxyUnbound before a successful Bind, kProxyCalleeRaised
    // when the callee throws.
    DWORD CheckCatalogExist(CModuleLog& log, const std::wstring& folder, DWORD session,
                            std::vector<CatalogInfo>& items);
    DWORD CheckCatalogExistEx(CModuleLog& log, const std::wstring& folder, DWORD session,
                              std::vector<CatalogInfoEx>& items);
    DWORD GetFullSess4Inc(CModuleLog& log, DWORD* full, DWORD session, const wchar_t* folder);

private:
    std::wstring path_;
    bool bound_ = false;
    plat::Library library_;
    PFN_QxCheckCatalogExist checkCatalogExist_ = nullptr;
    PFN_QxCheckCatalogExistEx checkCatalogExistEx_ = nullptr;
    PFN_QxGetFullSess4Inc getFullSess4Inc_ = nullptr;
};

// The module's proxy.
CSessionKeeperProxy& SessionKeeperProxy();

}  // namespace coreapi
