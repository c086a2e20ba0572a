#include "Proxies/SessionKeeperProxy.h"

#include "CoreApiMain.h"
#include "CoreApiProxies.h"
#include "LogLevels.h"

namespace coreapi {

DWORD CSessionKeeperProxy::Bind(CModuleLog& log) {
    if (!library_.IsLoaded() && library_.Load(path_) != 0) {
        log.Log(kLogError, 0, L"LoadLibrary SessionKeeper.dll Failed...");
        return kProxyNoLibrary;
    }
    auto* check = reinterpret_cast<PFN_QxCheckCatalogExist>(library_.GetProc("QxCheckCatalogExist"));
    if (!check) return kProxyNoFunction;
    auto* checkEx = reinterpret_cast<PFN_QxCheckCatalogExistEx>(library_.GetProc("QxCheckCatalogExistEx"));
    if (!checkEx) return kProxyNoFunction;
    auto* full = reinterpret_cast<PFN_QxGetFullSess4Inc>(library_.GetProc("QxGetFullSess4Inc"));
    if (!full) return kProxyNoFunction;
    checkCatalogExist_ = check;
    checkCatalogExistEx_ = checkEx;
    getFullSess4Inc_ = full;
    bound_ = true;
    return 0;
}

namespace {

// Calls a bound function of the library, its start logged; one that raises
// answers kProxyCalleeRaised.
template <class Call>
DWORD Invoke(CModuleLog& log, const wchar_t* name, Call call) {
    log.Log(kLogInfo, 0, L"invoke %s() start...", name);
    try {
        return call();
    } catch (...) {
        return kProxyCalleeRaised;
    }
}

}  // namespace

DWORD CSessionKeeperProxy::CheckCatalogExist(CModuleLog& log, const std::wstring& folder, DWORD session,
                                             std::vector<CatalogInfo>& items) {
    if (!bound_ || !checkCatalogExist_) return kProxyUnbound;
    const DWORD rc = Invoke(log, L"QxCheckCatalogExist", [&] { return checkCatalogExist_(folder, session, items); });
    log.Log(kLogInfo, rc, L"invoke QxCheckCatalogExist() end %d...", rc);
    return rc;
}

DWORD CSessionKeeperProxy::CheckCatalogExistEx(CModuleLog& log, const std::wstring& folder, DWORD session,
                                               std::vector<CatalogInfoEx>& items) {
    if (!bound_ || !checkCatalogExistEx_) return kProxyUnbound;
    const DWORD rc =
        Invoke(log, L"QxCheckCatalogExistEx", [&] { return checkCatalogExistEx_(folder, session, items); });
    log.Log(kLogInfo, rc, L"invoke QxCheckCatalogExistEx() end...%d", rc);
    return rc;
}

DWORD CSessionKeeperProxy::GetFullSess4Inc(CModuleLog& log, DWORD* full, DWORD session, const wchar_t* folder) {
    if (!bound_ || !getFullSess4Inc_) return kProxyUnbound;
    const DWORD rc = Invoke(log, L"QxGetFullSess4Inc", [&] { return getFullSess4Inc_(full, session, folder); });
    log.Log(kLogInfo, rc, L"invoke QxGetFullSess4Inc() end...");
    return rc;
}

CSessionKeeperProxy& SessionKeeperProxy() {
    static CSessionKeeperProxy proxy(ModuleFolder() + L"/libSessionKeeper.so");
    return proxy;
}

}  // namespace coreapi

using coreapi::ApiLog;
using coreapi::CSessionKeeperProxy;
using coreapi::SessionKeeperProxy;

namespace {

// QxSCheckCatalogExist and its Ex form: the library bound, then the proxy's
// member (the library's function named proxied) called for the destination.
template <class Item>
DWORD CheckCatalogs(const wchar_t* name, const wchar_t* proxied, const std::wstring& destination, DWORD session,
                    std::vector<Item>& items,
                    DWORD (CSessionKeeperProxy::*check)(CModuleLog&, const std::wstring&, DWORD, std::vector<Item>&)) {
    CModuleLog& log = ApiLog();
    log.Log(kLogInfo, 0, L"%s() start...", name);
    DWORD rc = SessionKeeperProxy().Bind(log);
    if (rc) {
        log.Log(kLogError, rc, L"proxy_%s failed 0x%08x(%ls)", proxied, rc, destination.c_str());
        return rc;
    }
    rc = (SessionKeeperProxy().*check)(log, destination, session, items);
    log.Log(kLogInfo, rc, L"%s(%d) end size:%d...", name, rc, static_cast<int>(items.size()));
    return rc;
}

}  // namespace

extern "C" DWORD QxSCheckCatalogExist(const std::wstring& destination, DWORD session, std::vector<CatalogInfo>& items) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        return CheckCatalogs(L"QxSCheckCatalogExist", L"QxCheckCatalogExist", destination, session, items,
                             &CSessionKeeperProxy::CheckCatalogExist);
    });
}

extern "C" DWORD QxSCheckCatalogExistEx(const std::wstring& destination, DWORD session,
                                        std::vector<CatalogInfoEx>& items) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        return CheckCatalogs(L"QxSCheckCatalogExistEx", L"QxCheckCatalogExistEx", destination, session, items,
                             &CSessionKeeperProxy::CheckCatalogExistEx);
    });
}

extern "C" DWORD QxIGetFullSess4Inc(DWORD* full, DWORD session, const wchar_t* destination) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        CModuleLog& log = ApiLog();
        log.Log(kLogInfo, 0, L"QxIGetFullSess4Inc start...");
        DWORD rc = SessionKeeperProxy().Bind(log);
        if (rc) {
            log.Log(kLogError, rc, L"QxIGetFullSess4Inc : proxy_QxGetFullSess4Inc failed. (Num=[%u], BK=[%s])", session,
                    destination ? destination : L"nul");
            return rc;
        }
        rc = SessionKeeperProxy().GetFullSess4Inc(log, full, session, destination);
        log.Log(kLogInfo, rc, L"QxIGetFullSess4Inc end. Full session: %u", full ? *full : 0u);
        return rc;
    });
}
