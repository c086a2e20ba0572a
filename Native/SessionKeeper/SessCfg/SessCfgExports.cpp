// The exports on the full-session lists ("SessCfg.ses") of a destination.
// Each makes its own module log and a QxSessCfg for the call.
#include <algorithm>

#include "CoreFuncsBinding.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "QxSessCfg.h"
#include "SessionKeeper.h"

using sesskeeper::QxSessCfg;
using sesskeeper::SessCfgEntry;

namespace {

// Logs how a change to the entry of session n under where ended: failed
// (an error with rc) or done; each format takes fn, n and where. rc.
DWORD LogChange(CModuleLog& log, DWORD rc, const wchar_t* fn, DWORD n, const std::wstring& where, const wchar_t* failed,
                const wchar_t* done) {
    if (rc)
        log.Log(kLogError, rc, failed, fn, n, where.c_str());
    else
        log.Log(kLogInfo, 0, done, fn, n, where.c_str());
    return rc;
}

// The work of an export on the lists of folder: body(log, cfg) with the
// call's own module log and a QxSessCfg on folder.
template <typename Body>
DWORD WithSessCfg(const std::wstring& folder, Body body) {
    CModuleLog log(L"SessionKeeper");
    QxSessCfg cfg(&log, folder);
    return body(log, cfg);
}

// Session n gone from the chain of folder: neither its index file nor the
// one a purge has set aside is there.
bool SessionGone(const std::wstring& folder, DWORD n) {
    std::wstring root, sessPath;
    return QxGetSessPathByNo(folder, n, root, sessPath, FALSE) != ERROR_SUCCESS &&
           QxGetSessPathByNo(folder, n, root, sessPath, TRUE) != ERROR_SUCCESS;
}

// Removes the entry of session n (the one before a session that became full)
// from whichever folder of the chain of folder lists it, when that entry is
// under merge or the session is gone: a full session that still stands keeps
// its entry, or lookups of its incremental sessions would find none. 0 when
// removed or nothing had to be, else the removal's code.
DWORD RemoveMergedPredecessor(CModuleLog& log, const wchar_t* fn, const std::wstring& folder, DWORD n) {
    QxSessCfg cfg(&log, folder);
    SessCfgEntry entry{};
    std::wstring holder = folder;
    if (!cfg.IsSessExistCfg(n, &entry)) {
        if (cfg.GetDestBySessNoCfg(n, holder)) {
            log.Log(kLogInfo, 0, L"%s: Cannot find[%d] based [%s]", fn, n, folder.c_str());
            return ERROR_SUCCESS;
        }
        cfg.SetDestination(holder);
        if (!cfg.IsSessExistCfg(n, &entry)) return ERROR_SUCCESS;
    }
    cfg.SetDestination(holder);
    if (entry.State != sesskeeper::kSessStateUnderMerge && !SessionGone(holder, n)) {
        log.Log(kLogInfo, 0, L"%s: [%d] under[%s] is a full session that stays, its entry is kept", fn, n,
                holder.c_str());
        return ERROR_SUCCESS;
    }
    return LogChange(log, cfg.RemoveSess(n), fn, n, holder, L"%s: Fail to remove[%d] from[%s]",
                     L"%s: Succeed to remove[%d] from[%s]");
}

// Points cfg at the chain folder that holds session n. 0, or the lookup's
// code, logged.
DWORD UseHoldingFolder(CModuleLog& log, const wchar_t* fn, QxSessCfg& cfg, DWORD n) {
    std::wstring holder;
    const DWORD rc = cfg.GetDestBySessNo(n, holder);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot find[%d]", fn, n);
        return rc;
    }
    cfg.SetDestination(holder);
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" DWORD QxAddFullSessCfg(const std::wstring& folder, DWORD session) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        return WithSessCfg(folder, [&](CModuleLog& log, QxSessCfg& cfg) {
            return LogChange(log, cfg.AddFullSess(session), L"QxAddFullSessCfg", session, folder,
                             L"%s: Fail to add[%d] under[%s]", L"%s: Succeed to add[%d] under[%s]");
        });
    });
}

extern "C" DWORD QxMarkFullSessAsMerge(const std::wstring& folder, DWORD session) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        return WithSessCfg(folder, [&](CModuleLog& log, QxSessCfg& cfg) {
            const wchar_t* fn = L"QxMarkFullSessAsMerge";
            const DWORD rc = UseHoldingFolder(log, fn, cfg, session);
            if (rc) return rc;
            const std::wstring holder = cfg.Destination();
            return LogChange(log, cfg.MarkSessAsMerge(session), fn, session, holder,
                             L"%s: Fail to mark[%d] as merge under[%s]", L"%s: Succeed to mark[%d] as merge under[%s]");
        });
    });
}

extern "C" DWORD QxMarkSessAsFull(const std::wstring& folder, DWORD session) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        return WithSessCfg(folder, [&](CModuleLog& log, QxSessCfg& cfg) {
            const wchar_t* fn = L"QxMarkSessAsFull";
            DWORD rc = UseHoldingFolder(log, fn, cfg, session);
            if (rc) return rc;
            const std::wstring holder = cfg.Destination();
            rc = LogChange(log, cfg.MarkSessAsFull(session), fn, session, holder,
                           L"%s: Fail to mark session[%d] as full under[%s]",
                           L"%s: Succeed to mark[%d] as full under[%s]");
            if (rc) return rc;
            return session > 1 ? RemoveMergedPredecessor(log, fn, holder, session - 1) : ERROR_SUCCESS;
        });
    });
}

extern "C" DWORD QxGetFullSessCfg(const std::wstring& folder, std::vector<uint32_t>& sessions, int32_t all) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        return WithSessCfg(folder, [&](CModuleLog& log, QxSessCfg& cfg) -> DWORD {
            const wchar_t* fn = L"QxGetFullSessCfg";
            std::vector<SessCfgEntry> entries;
            const DWORD rc = cfg.GetFullSess(entries);
            if (rc) {
                log.Log(kLogError, rc, L"%s: Fail to get full sessions under[%s]", fn, folder.c_str());
                return rc;
            }
            for (const SessCfgEntry& e : entries)
                if (all || e.State != sesskeeper::kSessStateUnderMerge) sessions.push_back(e.Session);
            return ERROR_SUCCESS;
        });
    });
}

extern "C" DWORD QxRmvFullSessCfg(const std::wstring& folder, DWORD session) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        return WithSessCfg(folder, [&](CModuleLog& log, QxSessCfg& cfg) {
            return LogChange(log, cfg.RemoveSess(session), L"QxRmvFullSessCfg", session, folder,
                             L"%s: Fail to remove[%d] under[%s]", L"%s: Succeed to remove[%d] under[%s]");
        });
    });
}

extern "C" DWORD QxGetFullSess4Inc(DWORD* full, DWORD session, const wchar_t* folder) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        const DWORD invalid = static_cast<DWORD>(E_INVALIDARG);
        CModuleLog log(L"SessionKeeper");
        if (!folder || !full) {
            log.Log(kLogError, invalid, L"QxGetFullSess4Inc : Invalid backup destination.");
            return invalid;
        }
        *full = 0;
        std::wstring root, sessPath;
        DWORD rc = QxGetSessPathByNo(folder, session, root, sessPath, FALSE);
        if (rc || root.empty() || sessPath.empty()) {
            root.clear();
            sessPath.clear();
            rc = QxGetSessPathByNo(folder, session, root, sessPath, TRUE);
            if (rc == ERROR_SUCCESS && (root.empty() || sessPath.empty())) rc = ERROR_NOT_FOUND;
        }
        if (rc) {
            log.Log(kLogError, rc, L"QxGetFullSess4Inc : Failed to get actual backup destination. (Num=[%u], BK=[%s])",
                    session, folder);
            return rc;
        }
        QxSessCfg cfg(&log, root);
        std::vector<std::wstring> folders;
        rc = cfg.GetFullSessForInc(session, full, folders);
        if (rc) {
            log.Log(kLogError, rc, L"QxGetFullSess4Inc : Unable to get full session of %u under %s.", session,
                    root.c_str());
            return rc;
        }
        log.Log(kLogVerbose, 0, L"QxGetFullSess4Inc : full session of %u under %s is %u.", session, root.c_str(),
                *full);
        return ERROR_SUCCESS;
    });
}
