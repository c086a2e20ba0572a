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
    const DWORD rc = cfg.RemoveSess(n);
    if (rc)
        log.Log(kLogError, rc, L"%s: Fail to remove[%d] from[%s]", fn, n, holder.c_str());
    else
        log.Log(kLogInfo, 0, L"%s: Succeed to remove[%d] from[%s]", fn, n, holder.c_str());
    return rc;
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
        const wchar_t* fn = L"QxAddFullSessCfg";
        CModuleLog log(L"SessionKeeper");
        QxSessCfg cfg(&log, folder);
        const DWORD rc = cfg.AddFullSess(session);
        if (rc)
            log.Log(kLogError, rc, L"%s: Fail to add[%d] under[%s]", fn, session, folder.c_str());
        else
            log.Log(kLogInfo, 0, L"%s: Succeed to add[%d] under[%s]", fn, session, folder.c_str());
        return rc;
    });
}

extern "C" DWORD QxMarkFullSessAsMerge(const std::wstring& folder, DWORD session) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        const wchar_t* fn = L"QxMarkFullSessAsMerge";
        CModuleLog log(L"SessionKeeper");
        QxSessCfg cfg(&log, folder);
        DWORD rc = UseHoldingFolder(log, fn, cfg, session);
        if (rc) return rc;
        const std::wstring holder = cfg.Destination();
        rc = cfg.MarkSessAsMerge(session);
        if (rc)
            log.Log(kLogError, rc, L"%s: Fail to mark[%d] as merge under[%s]", fn, session, holder.c_str());
        else
            log.Log(kLogInfo, 0, L"%s: Succeed to mark[%d] as merge under[%s]", fn, session, holder.c_str());
        return rc;
    });
}

extern "C" DWORD QxMarkSessAsFull(const std::wstring& folder, DWORD session) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        const wchar_t* fn = L"QxMarkSessAsFull";
        CModuleLog log(L"SessionKeeper");
        QxSessCfg cfg(&log, folder);
        DWORD rc = UseHoldingFolder(log, fn, cfg, session);
        if (rc) return rc;
        const std::wstring holder = cfg.Destination();
        rc = cfg.MarkSessAsFull(session);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to mark session[%d] as full under[%s]", fn, session, holder.c_str());
            return rc;
        }
        log.Log(kLogInfo, 0, L"%s: Succeed to mark[%d] as full under[%s]", fn, session, holder.c_str());
        return session > 1 ? RemoveMergedPredecessor(log, fn, holder, session - 1) : ERROR_SUCCESS;
    });
}

extern "C" DWORD QxGetFullSessCfg(const std::wstring& folder, std::vector<uint32_t>& sessions, int32_t all) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetFullSessCfg";
        CModuleLog log(L"SessionKeeper");
        QxSessCfg cfg(&log, folder);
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
}

extern "C" DWORD QxRmvFullSessCfg(const std::wstring& folder, DWORD session) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        const wchar_t* fn = L"QxRmvFullSessCfg";
        CModuleLog log(L"SessionKeeper");
        QxSessCfg cfg(&log, folder);
        const DWORD rc = cfg.RemoveSess(session);
        if (rc)
            log.Log(kLogError, rc, L"%s: Fail to remove[%d] under[%s]", fn, session, folder.c_str());
        else
            log.Log(kLogInfo, 0, L"%s: Succeed to remove[%d] under[%s]", fn, session, folder.c_str());
        return rc;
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
