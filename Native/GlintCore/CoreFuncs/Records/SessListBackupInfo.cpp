// The facts of a session kept in its "BackupInfo.XML" (SessList.h): full or
// not, backup type, catalog state, merge check and the whole record. The file
// is read and written only through RecoveryCore, which rewrites it whole
// (temporary file, flush, rename), so a failed write leaves the old file.
#include <string>

#include "CoreFuncsMain.h"
#include "Errors.h"
#include "Files.h"
#include "Records/BackupInfoDb.h"
#include "RecoveryCore.h"
#include "Sessions/QorSession.h"
#include "Sessions/SessList.h"
#include "Text.h"

namespace {

constexpr DWORD kInvalidArgHr = 0x80070057u;
constexpr DWORD kMissingDestination = 0xA1000057u;

bool EndsWithSep(const std::wstring& s) { return !s.empty() && (s.back() == L'\\' || s.back() == L'/'); }

// The existence test and read shared by the type and catalog exports; logs
// under fn and returns 0 or the error.
DWORD ReadSessionFile(const wchar_t* fn, const std::wstring& file, BackupInfoRecord* record) {
    CModuleLog& log = CfLog();
    if (GetFileAttributesW(file) == INVALID_FILE_ATTRIBUTES) {
        DWORD rc = GetLastError();
        if (!rc) rc = ERROR_FILE_NOT_FOUND;
        log.Log(kLogError, rc, L"%s: [%s] doesn't exist", fn, file.c_str());
        return rc;
    }
    const DWORD rc = ReadBackupInfoXml(file.c_str(), record);
    if (rc) log.Log(kLogError, rc, L"%s: Fail to read[%s]", fn, file.c_str());
    return rc;
}

DWORD ChangeBakType(const wchar_t* fn, const std::wstring& sessionFolder, DWORD type) {
    const std::wstring file = SessBackupInfoPath(sessionFolder);
    BackupInfoRecord record;
    DWORD rc = ReadSessionFile(fn, file, &record);
    if (rc) return rc;
    static const wchar_t* const kTypes[] = {L"Full", L"Incremental", L"Resync"};
    if (type <= kBakTypeResync) record.BackupDetail.BackupType = kTypes[type];
    rc = WriteBackupInfoXml(&record, file.c_str());
    if (rc) CfLog().Log(kLogError, rc, L"%s: fail to change backup type[%d] into [%s]", fn, type, file.c_str());
    return rc;
}

bool IsVolumeWithCatalog(const BackupInfoRootItem& item) {
    return !item.CatalogFile.empty() && plat::EqualsNoCase(item.Type, L"Volume");
}

}  // namespace

std::wstring SessBackupInfoPath(const std::wstring& sessionFolder) {
    std::wstring folder = sessionFolder;
    if (EndsWithSep(folder)) folder.pop_back();
    return folder + L"\\" + kBackupInfoFileName;
}

extern "C" BOOL QxIsFullSession(const wchar_t* sessionFolder, BackupInfoRecord* record) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        if (!sessionFolder || !*sessionFolder) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const std::wstring file = plat::JoinPath(sessionFolder, kBackupInfoFileName);
        BackupInfoRecord read;
        const DWORD rc = ReadBackupInfoXml(file.c_str(), &read);
        if (rc) {
            CfLog().Log(kLogError, rc, L"[QxIsFullSession] Failed to read %s", file.c_str());
            SetLastError(rc);
            return FALSE;
        }
        if (record) *record = read;
        SetLastError(ERROR_SUCCESS);
        return plat::EqualsNoCase(read.BackupDetail.BackupType, L"Full") ? TRUE : FALSE;
    });
}

extern "C" DWORD QxChangeBakTypeForSess(const std::wstring& sessionFolder, DWORD type) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (sessionFolder.empty()) return kInvalidArgHr;
        return ChangeBakType(L"QxChangeBakTypeForSess", sessionFolder, type);
    });
}

extern "C" DWORD QxChangeBakTypeForSessWrap(const wchar_t* sessionFolder, DWORD type) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!sessionFolder || !*sessionFolder) return kInvalidArgHr;
        return ChangeBakType(L"QxChangeBakTypeForSessWrap", sessionFolder, type);
    });
}

extern "C" DWORD QxCheckCatalogStatus(const std::wstring& sessionFolder) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (sessionFolder.empty()) return kInvalidArgHr;
        BackupInfoRecord record;
        const DWORD rc = ReadSessionFile(L"QxCheckCatalogStatus", SessBackupInfoPath(sessionFolder), &record);
        if (rc) return rc;
        for (const BackupInfoRootItem& item : record.BackupDetail.RootItems) {
            if (!IsVolumeWithCatalog(item)) continue;
            if (plat::EqualsNoCase(item.CatalogFile, L"$FAILED$")) return kCatalogFailed;
            if (plat::EqualsNoCase(item.CatalogFile, L"$DISABLED$")) return kCatalogDisabled;
            return kCatalogCreated;
        }
        return kCatalogNone;
    });
}

extern "C" DWORD QxUpdateCatalogStatus(const std::wstring& destination, const std::wstring& sessionFolder) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxUpdateCatalogStatus";
        if (sessionFolder.empty()) return kInvalidArgHr;
        const std::wstring file = SessBackupInfoPath(sessionFolder);
        BackupInfoRecord record;
        DWORD rc = ReadSessionFile(fn, file, &record);
        if (rc) return rc;
        for (BackupInfoRootItem& item : record.BackupDetail.RootItems)
            if (IsVolumeWithCatalog(item)) item.CatalogFile.clear();
        rc = WriteBackupInfoXml(&record, file.c_str());
        if (rc) {
            CfLog().Log(kLogError, rc, L"%s: Fail to update catalog status of [%s]", fn, file.c_str());
            return rc;
        }
        // The database is a cache of the information files; a failure to update
        // it is its own to log and does not undo the reset.
        QxUpdateBackupInfoDbForOnDemandCatalog(destination, sessionFolder);
        return ERROR_SUCCESS;
    });
}

extern "C" BOOL QxCheckSessCanMerge(const SESS_MERGE_CHECK* check) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        const wchar_t* fn = L"QxCheckSessCanMerge";
        if (!check) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const DWORD number = check->dwSessNum;
        const std::wstring dest = check->szBackupDest;
        CModuleLog& log = CfLog();
        QxSess sess(&log);
        std::wstring sessPath, root;
        DWORD rc = sess.GetSessPathByNum(dest, number, sessPath, root, FALSE);
        if (rc) {
            log.Log(kLogInfo, rc, L"%s: Cannot get session path for[%d] from[%s], try to get purge session path", fn,
                    number, dest.c_str());
            rc = sess.GetSessPathByNum(dest, number, sessPath, root, TRUE);
            if (rc) {
                log.Log(kLogError, rc, L"%s: Cannot get the session path for[%d] from[%s]", fn, number, dest.c_str());
                SetLastError(rc);
                return FALSE;
            }
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        // A merge rewrites the session from what its information file says; a
        // session whose file cannot be read must not be merged.
        const std::wstring file = SessBackupInfoPath(sessPath);
        if (GetFileAttributesW(file) == INVALID_FILE_ATTRIBUTES) {
            rc = GetLastError();
            if (!rc) rc = ERROR_FILE_NOT_FOUND;
            log.Log(kLogError, rc, L"%s: Cannot access [%s], maybe the session is crashed.", fn, file.c_str());
            SetLastError(rc);
            return FALSE;
        }
        BackupInfoRecord record;
        rc = ReadBackupInfoXml(file.c_str(), &record);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Cannot read [%s], maybe the session is crashed", fn, file.c_str());
            SetLastError(rc);
            return FALSE;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

extern "C" DWORD QxGetBackupDetails(BackupInfoRecord* record, const wchar_t* destination, DWORD number) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!record || !destination || !*destination) return kMissingDestination;
        std::wstring root, sessPath;
        DWORD rc = QxGetSessPathByNo(destination, number, root, sessPath, FALSE);
        if (rc) {
            CfLog().Log(kLogError, rc, L"[QxGetBackupDetails] QxGetSessPathByNo error. (BKDest=[%s], SessNum=[%u])",
                        destination, number);
            return rc;
        }
        if (!EndsWithSep(sessPath)) sessPath += L'\\';
        const std::wstring file = sessPath + kBackupInfoFileName;
        rc = ReadBackupInfoXml(file.c_str(), record);
        if (rc)
            CfLog().Log(kLogError, rc,
                        L"[QxGetBackupDetails] Failed to read backupinfo,xml. (Path=[%s], BKDest=[%s], SessNum=[%u])",
                        file.c_str(), destination, number);
        return rc;
    });
}
