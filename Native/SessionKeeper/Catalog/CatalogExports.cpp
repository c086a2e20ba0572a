// Catalog questions about sessions, answered from their "BackupInfo.XML"
// (through RecoveryCore) and the database catalog records of their
// application sub-sessions; no lock is taken.
#include "BackupInfoRecord.h"
#include "CoreFuncsBinding.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Helpers.h"
#include "ModuleLog.h"
#include "RecoveryCore.h"
#include "SessCfg/QxSessCfg.h"
#include "SessionKeeper.h"
#include "Text.h"

namespace {

using sesskeeper::NewSess;
using sesskeeper::SessPtr;

// Sorts the CatalogFile text of a sub-session into a state by its wording alone; the disk isn't
// looked at. An empty text and "$FAILED$" both mean no catalog, and case is ignored, so
// "$disabled$" gives kCatalogStateDisabled. Whatever else stands there counts as present.
uint32_t CatalogStateOf(const std::wstring& catalog) {
    if (catalog.empty() || plat::EqualsNoCase(catalog, L"$FAILED$")) return kCatalogStateNone;
    if (plat::EqualsNoCase(catalog, L"$DISABLED$")) return kCatalogStateDisabled;
    return kCatalogStatePresent;
}

// Takes the folder by value because the trim changes it. The trim comes first so that "X\" and "X"
// lead to the same file path.
std::wstring InfoFileOf(std::wstring sessionFolder) {
    TrimTrailingSlash(sessionFolder);
    return sessionFolder + L"\\BackupInfo.XML";
}

// One sub-session as the three queries see it; false when its database
// catalog records could not be read (the item is then left out).
struct SubSession {
    uint32_t number = 0;
    uint32_t state = 0;
    // Filled just for items of type "Application". For the others it stays empty, which InfoOf
    // turns into a flag of 0 and QxCheckCatalogExistEx into an empty map.
    std::vector<DB_GRT_INFO> databases;
};

// The steps the three catalog queries share: the session's sub-sessions, in
// file order, with their database records.
DWORD ReadSubSessions(CModuleLog& log, const wchar_t* fn, const std::wstring& folder, DWORD session,
                      std::vector<SubSession>& items) {
    SessPtr sess;
    DWORD rc = NewSess(log, fn, L"%s: Fail to QxCreateIQxSess", sess);
    if (rc) return rc;
    std::wstring sessPath, root;
    // Both outputs are needed below: sessPath leads to the XML file, root to the database catalog
    // records.
    rc = sess->GetSessPathByNum(folder, session, sessPath, root, FALSE);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Fail to get session path for[%d] from[%s]", fn, session, folder.c_str());
        return rc;
    }
    const std::wstring info = InfoFileOf(sessPath);
    BackupInfoRecord record;
    rc = ReadBackupInfoXml(info.c_str(), &record);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot read[%s]", fn, info.c_str());
        return rc;
    }
    for (const BackupInfoRootItem& item : record.BackupDetail.RootItems) {
        SubSession s;
        s.number = static_cast<uint32_t>(WStrToInt64(item.SubSessNo));
        s.state = CatalogStateOf(item.CatalogFile);
        if (plat::EqualsNoCase(item.Type, L"Application")) {
            // The database records are found by session number and sub-session number under root,
            // so s.number must be set before this call.
            const DWORD db = QxReadDatabaseCatalogInformation(s.databases, root.c_str(), session, s.number, 1);
            if (db) {
                log.Log(kLogVerbose, db, L"%s: Fail to QxReadDatabaseCatalogInformation", fn);
                // Drops this one item and goes on. rc is left alone, so the query still succeeds
                // and may return fewer items than the XML has root items.
                continue;
            }
        }
        items.push_back(std::move(s));
    }
    return ERROR_SUCCESS;
}

// One created database record is enough to set the flag, so the loop stops at the first: records
// with IsCreated false, true, false give 1 after the second.
CatalogInfo InfoOf(const SubSession& s) {
    CatalogInfo c{s.number, s.state, 0};
    for (const DB_GRT_INFO& d : s.databases) {
        if (d.IsCreated) {
            c.DbCatalogCreated = 1;
            break;
        }
    }
    return c;
}

}  // namespace

// Appends to items without clearing it, so entries the caller already had stay in front.
extern "C" DWORD QxCheckCatalogExist(const std::wstring& folder, DWORD session, std::vector<CatalogInfo>& items) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        CModuleLog log(L"SessionKeeper");
        std::vector<SubSession> subs;
        const DWORD rc = ReadSubSessions(log, L"QxCheckCatalogExist", folder, session, subs);
        // Runs after a failure too, but adds nothing then: ReadSubSessions returns its errors
        // before it stores the first item.
        for (const SubSession& s : subs) items.push_back(InfoOf(s));
        return rc;
    });
}

// Differs from QxCheckCatalogExist in keeping one flag per database, keyed by caption, where the
// plain form folds them into a single flag. It appends to items in the same way.
extern "C" DWORD QxCheckCatalogExistEx(const std::wstring& folder, DWORD session, std::vector<CatalogInfoEx>& items) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        CModuleLog log(L"SessionKeeper");
        std::vector<SubSession> subs;
        const DWORD rc = ReadSubSessions(log, L"QxCheckCatalogExistEx", folder, session, subs);
        for (const SubSession& s : subs) {
            CatalogInfoEx c;
            c.SubSessNo = s.number;
            c.CatalogState = s.state;
            // A caption met twice keeps its first record's flag.
            for (const DB_GRT_INFO& d : s.databases) c.DbCatalogs.emplace(d.Caption, d.IsCreated ? 1u : 0u);
            items.push_back(std::move(c));
        }
        return rc;
    });
}

// The variant for callers with a plain array. count is read as the array's room and then
// overwritten with the number of sub-sessions found, so a caller can pass null items to learn the
// size and call again with an array.
extern "C" DWORD QxCheckCatalogExistWrap(const wchar_t* folder, DWORD session, CatalogInfo* items, DWORD* count) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        const wchar_t* fn = L"QxCheckCatalogExistWrap";
        CModuleLog log(L"SessionKeeper");
        // A null items is allowed, as it asks for the count alone.
        if (!folder || !count) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input parameter is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        // The caller's array holds *count items; nothing is written past it.
        const DWORD capacity = items ? *count : 0;
        *count = 0;
        std::vector<SubSession> subs;
        const DWORD rc = ReadSubSessions(log, fn, folder, session, subs);
        *count = static_cast<DWORD>(subs.size());
        // When the read failed, subs is empty and *count is therefore 0.
        if (rc || !items) return rc;
        // All or nothing: with room for 2 and 3 sub-sessions found, *count becomes 3,
        // ERROR_MORE_DATA is returned and no item is written.
        if (subs.size() > capacity) {
            log.Log(kLogError, ERROR_MORE_DATA, L"%s: Room for %u items, the session has %u", fn, capacity, *count);
            return ERROR_MORE_DATA;
        }
        for (size_t i = 0; i < subs.size(); ++i) items[i] = InfoOf(subs[i]);
        return ERROR_SUCCESS;
    });
}

// Searches the session paths from the last to the first, so "last" depends on the order in which
// GetSpecifiedSessPath lists them. *session stays 0 unless a valid session is found.
extern "C" DWORD QxGetLastValidSessFromDest(const std::wstring& folder, DWORD* session) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetLastValidSessFromDest";
        CModuleLog log(L"SessionKeeper");
        if (!session) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input parameter is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        *session = 0;
        SessPtr sess;
        DWORD rc = NewSess(log, fn, L"%s: Cannot get IQxSess", sess);
        if (rc) return rc;
        std::vector<std::wstring> paths;
        rc = sess->GetSpecifiedSessPath(folder, paths);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Cannot find any session path from[%s]", fn, folder.c_str());
            return rc;
        }
        // The test compares i before lowering it, so the unsigned index can't wrap inside the
        // body: 3 paths are visited as 2, 1, 0. With no paths the body is skipped and the result
        // is ERROR_NOT_FOUND.
        for (size_t i = paths.size(); i-- > 0;) {
            std::wstring path = paths[i];
            TrimTrailingSlash(path);
            const std::wstring info = path + L"\\BackupInfo.XML";
            BackupInfoRecord record;
            rc = ReadBackupInfoXml(info.c_str(), &record);
            if (rc) {
                log.Log(kLogError, rc, L"%s: Cannot read[%s]", fn, info.c_str());
                // Ends the whole search, not just this step. The caller then gets ERROR_NOT_FOUND,
                // and the read's own code is found in the log only.
                break;
            }
            bool valid = true;
            for (const BackupInfoRootItem& item : record.BackupDetail.RootItems) {
                // Only an empty text disqualifies a session. The markers that CatalogStateOf tells
                // apart pass here, and a session without root items is valid as well.
                if (item.CatalogFile.empty()) {
                    log.Log(kLogError, 0, L"%s: subsess[%s] under[%s] doesn't contain FS catalog", fn,
                            item.SubSessNo.c_str(), path.c_str());
                    valid = false;
                    break;
                }
            }
            if (valid) {
                *session = sesskeeper::SessionNumberOfName(path);
                return ERROR_SUCCESS;
            }
        }
        log.Log(kLogError, ERROR_NOT_FOUND, L"%s: Cannot find any valid session from[%s]", fn, folder.c_str());
        return ERROR_NOT_FOUND;
    });
}
