#include "Proxies/MailArchiverProxy.h"

#include <cstdio>

#include "CoreApiMain.h"
#include "CoreApiProxies.h"
#include "LogLevels.h"
#include "MailArchiver.h"

namespace coreapi {
namespace {

constexpr const char* kNames[CQMXProxyImpl::kFns] = {
    "AEInit",          "AEUninit",         "AEGetServers",      "AEFreeServers",       "AEGetSGroup",
    "AEFreeSGroup",    "AEGetEDBs",        "AEFreeEDBs",        "AEGetMailbox",        "AEFreeMailbox",
    "NoxExCheckUserW", "AEGetOrgBaseinfo", "AEFreeOrgBaseinfo", "AECheckServiceStatus"};

}  // namespace

DWORD CQMXProxyImpl::Init() {
    if (!library_.IsLoaded() && library_.Load(path_) != 0) {
        std::fprintf(stderr, "CoreFuncs:Load MailArchiver.dll failed.\n");
        return kProxyNoLibrary;
    }
    for (size_t i = 0; i < kFns; ++i) {
        fns_[i] = library_.GetProc(kNames[i]);
        if (!fns_[i]) return kProxyNoFunction;
    }
    const DWORD rc = reinterpret_cast<PFN_AEInit>(fns_[kInit])();
    if (rc == 0) initialised_ = true;
    return rc;
}

DWORD CQMXProxyImpl::Uninit() {
    if (!library_.IsLoaded() || !initialised_ || !fns_[kUninit]) return 0;
    (void)reinterpret_cast<PFN_AEUninit>(fns_[kUninit])();  // its answer is not the caller's
    return 0;
}

DWORD CQMXProxyImpl::List(Fn fn, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
    if (!initialised_ || !fns_[fn]) return kProxyUnbound;
    return reinterpret_cast<PFN_AEList>(fns_[fn])(a, b, c, d);
}

DWORD CQMXProxyImpl::CheckUser(uintptr_t a, uintptr_t b, uintptr_t c) {
    if (!initialised_ && Init() != 0) return kProxyUnbound;
    if (!initialised_) return kProxyUnbound;
    auto* f = reinterpret_cast<PFN_NoxExCheckUserW>(library_.GetProc(kNames[kCheckUser]));
    if (!f) return kProxyNoFunction;
    return f(a, b, c);
}

DWORD CQMXProxyImpl::CheckServiceStatus(DWORD* store, DWORD* directory, DWORD* attendant) {
    if (!initialised_ && (Init() != 0 || !initialised_)) return kProxyUnbound;
    return reinterpret_cast<PFN_AECheckServiceStatus>(fns_[kCheckServiceStatus])(store, directory, attendant);
}

CQMXProxyImpl& MailArchiverProxy() {
    static CQMXProxyImpl proxy(ModuleFolder() + L"/libMailArchiver.so");
    return proxy;
}

}  // namespace coreapi

using coreapi::CQMXProxyImpl;
using coreapi::MailArchiverProxy;

extern "C" DWORD QMXInit() {
    return plat::GuardExport(coreapi::kCoreApiExports, kProxyCalleeRaised, [] { return MailArchiverProxy().Init(); });
}
extern "C" DWORD QMXUninit() {
    return plat::GuardExport(coreapi::kCoreApiExports, kProxyCalleeRaised, [] { return MailArchiverProxy().Uninit(); });
}

#define NOX_QMX_LIST(name, fn)                                                                             \
    extern "C" DWORD name(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {                            \
        return plat::GuardExport(coreapi::kCoreApiExports, kProxyCalleeRaised,                             \
                                 [&] { return MailArchiverProxy().List(CQMXProxyImpl::fn, a, b, c, d); }); \
    }
NOX_QMX_LIST(QMXGetServers, kGetServers)
NOX_QMX_LIST(QMXFreeServers, kFreeServers)
NOX_QMX_LIST(QMXGetSGroup, kGetSGroup)
NOX_QMX_LIST(QMXFreeSGroup, kFreeSGroup)
NOX_QMX_LIST(QMXGetEDBs, kGetEDBs)
NOX_QMX_LIST(QMXFreeEDBs, kFreeEDBs)
NOX_QMX_LIST(QMXGetMailbox, kGetMailbox)
NOX_QMX_LIST(QMXFreeMailbox, kFreeMailbox)
NOX_QMX_LIST(QMXGetOrgBaseinfo, kGetOrgBaseinfo)
NOX_QMX_LIST(QMXFreeOrgBaseinfo, kFreeOrgBaseinfo)
#undef NOX_QMX_LIST

extern "C" DWORD NoxExCheckUserW(uintptr_t a, uintptr_t b, uintptr_t c) {
    return plat::GuardExport(coreapi::kCoreApiExports, kProxyCalleeRaised,
                             [&] { return MailArchiverProxy().CheckUser(a, b, c); });
}

extern "C" DWORD QMXCheckServiceStatus(DWORD* store, DWORD* directory, DWORD* attendant) {
    return plat::GuardExport(coreapi::kCoreApiExports, kProxyCalleeRaised, [&]() -> DWORD {
        CModuleLog& log = coreapi::ApiLog();
        if (!store || !directory || !attendant) {
            log.Log(kLogInfo, 0, L"QMXCheckServiceStatus() invalid parameter...");
            return kProxyNoLibrary;
        }
        log.Log(kLogInfo, 0, L"QMXCheckServiceStatus() start");
        const DWORD rc = MailArchiverProxy().CheckServiceStatus(store, directory, attendant);
        log.Log(kLogInfo, rc, L"QMXCheckServiceStatus() end 0x%08x...", rc);
        return rc;
    });
}
