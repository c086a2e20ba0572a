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

DWORD CSessionKeeperProxy::CheckCatalogExist(CModuleLog& log, const std::wstring& folder, DWORD session,
                                             std::vector<CatalogInfo>& items) {
    if (!bound_ || !checkCatalogExist_) return kProxyUnbound;
    log.Log(kLogInfo, 0, L"invoke QxCheckCatalogExist() start...");
    DWORD rc;
    try {
        rc = checkCatalogExist_(folder, session, items);
    } catch (...) {
        rc = kProxyCalleeRaised;
    }
    log.Log(kLogInfo, rc, L"invoke QxCheckCatalogExist() end %d...", rc);
    return rc;
}

DWORD CSessionKeeperProxy::CheckCatalogExistEx(CModuleLog& log, const std::wstring& folder, DWORD session,
                                               std::vector<CatalogInfoEx>& items) {
    if (!bound_ || !checkCatalogExistEx_) return kProxyUnbound;
    log.Log(kLogInfo, 0, L"invoke QxCheckCatalogExistEx() start...");
    DWORD rc;
    try {
        rc = checkCatalogExistEx_(folder, session, items);
    } catch (...) {
        rc = kProxyCalleeRaised;
    }
    log.Log(kLogInfo, rc, L"invoke QxCheckCatalogExistEx() end...%d", rc);
    return rc;
}

DWORD CSessionKeeperProxy::GetFullSess4Inc(CModuleLog& log, DWORD* full, DWORD session, const wchar_t* folder) {
    if (!bound_ || !getFullSess4Inc_) return kProxyUnbound;
    log.Log(kLogInfo, 0, L"invoke QxGetFullSess4Inc() start...");
    DWORD rc;
    try {
        rc = getFullSess4Inc_(full, session, folder);
    } catch (...) {
        rc = kProxyCalleeRaised;
    }
    log.Log(kLogInfo, rc, L"invoke QxGetFullSess4Inc() end...");
    return rc;
}

CSessionKeeperProxy& SessionKeeperProxy() {
    static CSessionKeeperProxy proxy(ModuleFolder() + L"/libSessionKeeper.so");
    return proxy;
}

}  // namespace coreapi

using coreapi::ApiLog;
using coreapi::SessionKeeperProxy;

extern "C" DWORD QxSCheckCatalogExist(const std::wstring& destination, DWORD session, std::vector<CatalogInfo>& items) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        CModuleLog& log = ApiLog();
        log.Log(kLogInfo, 0, L"QxSCheckCatalogExist() start...");
        DWORD rc = SessionKeeperProxy().Bind(log);
        if (rc) {
            log.Log(kLogError, rc, L"proxy_QxCheckCatalogExist failed 0x%08x(%ls)", rc, destination.c_str());
            return rc;
        }
        rc = SessionKeeperProxy().CheckCatalogExist(log, destination, session, items);
        log.Log(kLogInfo, rc, L"QxSCheckCatalogExist(%d) end size:%d...", rc, static_cast<int>(items.size()));
        return rc;
    });
}

extern "C" DWORD QxSCheckCatalogExistEx(const std::wstring& destination, DWORD session,
                                        std::vector<CatalogInfoEx>& items) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        CModuleLog& log = ApiLog();
        log.Log(kLogInfo, 0, L"QxSCheckCatalogExistEx() start...");
        DWORD rc = SessionKeeperProxy().Bind(log);
        if (rc) {
            log.Log(kLogError, rc, L"proxy_QxCheckCatalogExistEx failed 0x%08x(%ls)", rc, destination.c_str());
            return rc;
        }
        rc = SessionKeeperProxy().CheckCatalogExistEx(log, destination, session, items);
        log.Log(kLogInfo, rc, L"QxSCheckCatalogExistEx(%d) end size:%d...", rc, static_cast<int>(items.size()));
        return rc;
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
