// CoreApi's names for services that CoreFuncs does: the pure forwards, the
// forwards with a step of their own, and the small exports of this family
// that do their own work.
#include <cwctype>
#include <memory>
#include <new>

#include "CoreApiForwards.h"
#include "CoreApiMain.h"
#include "CoreFuncsHostFacts.h"
#include "CoreFuncsHostServices.h"
#include "CoreFuncsRecords.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "Helpers.h"
#include "Ini.h"
#include "LogLevels.h"
#include "RecoveryCore.h"
#include "Registry.h"
#include "RestoreMarks.h"
#include "Secret.h"
#include "SysFacts.h"
#include "Text.h"

namespace coreapi {
namespace {

constexpr DWORD kPreAllocDefault = 10;
constexpr DWORD kMaxPasswordChars = 23;  // ENC_INFO holds 24 with the terminator

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", hex digits of either case.
bool ParseBracedGuid(const std::wstring& text, GUID* out) {
    if (text.size() != 38 || text.front() != L'{' || text.back() != L'}') return false;
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != L'-' : !std::iswxdigit(text[i])) return false;
    }
    *out = WStrToGuid(text);
    return true;
}

std::wstring PreAllocIni(const std::wstring& install) { return install + L"\\Configuration\\BlockStore.ini"; }

// The installation folder for the pre-allocation setting: 0 or the code, logged.
DWORD PreAllocInstall(std::wstring* install) {
    wchar_t buffer[MAX_PATH] = {};
    const DWORD rc = QxGetInstallPath(buffer, MAX_PATH);
    if (rc) {
        ApiLog().Log(kLogError, rc, L"Failed to get installation path.");
        return rc;
    }
    *install = buffer;
    TrimTrailingSlash(*install);
    return 0;
}

// "<key>" or "<key>\<subKey>", at most 259 characters; empty when longer.
std::wstring NoxRegPath(const wchar_t* subKey, const wchar_t* key) {
    std::wstring path = key;
    if (subKey && *subKey) {
        if (path.back() != L'\\') path += L'\\';
        path += subKey;
    }
    return path.size() < MAX_PATH ? path : std::wstring();
}

// Opens the key of a value below the product's registry key and calls
// use(opened): its answer, or the error of the arguments or of the open.
template <class Use>
DWORD OnNoxRegValue(const wchar_t* subKey, const wchar_t* valueName, const wchar_t* key, Use use) {
    if (!key || !*key || !valueName) return static_cast<DWORD>(E_INVALIDARG);
    const std::wstring path = NoxRegPath(subKey, key);
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    HKEY opened = nullptr;
    DWORD rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &opened);
    if (rc) return rc;
    rc = use(opened);
    RegCloseKey(opened);
    return rc;
}

}  // namespace
}  // namespace coreapi

using coreapi::ApiLog;

// ---- Pure forwards ---------------------------------------------------------------------------------

extern "C" BOOL QxValidateSessPassword(const wchar_t* password, const wchar_t* destination, DWORD sessionNumber) {
    return plat::GuardExport(coreapi::kCoreApiExports, FALSE, [&]() -> BOOL {
        return QxValidateSessPwdBySessInfo(password, destination, sessionNumber);
    });
}
extern "C" DWORD QxRetriveSessPwdByKeyMgmt(wchar_t* buffer, DWORD* size, const wchar_t* sessionGuid) {
    return plat::GuardCode(coreapi::kCoreApiExports,
                           [&]() -> DWORD { return QxGetSessPwdFromKeyMgmtDBEx(buffer, size, sessionGuid); });
}
extern "C" DWORD QxIUpdateAdminAccountInKeyMgmtDB(const wchar_t* user, const wchar_t* password) {
    return plat::GuardCode(coreapi::kCoreApiExports,
                           [&]() -> DWORD { return QxUpdateAdminAccountInKeyMgmtDB(user, password); });
}
extern "C" DWORD QxIGetMultiSessPwdFromKeyMgmtDB(std::vector<SessPwdItem>& items) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD { return QxGetMultiSessPwdFromKeyMgmtDB(items); });
}
extern "C" DWORD GetCacheFile4Sync(std::wstring& path) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD { return __QxGetCacheFile4Sync(path); });
}
extern "C" DWORD DeleteCacheFile4Sync() {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD { return __QxDeleteCacheFile4Sync(); });
}
extern "C" DWORD GetReSyncCacheFile(std::wstring& path) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD { return __QxReSyncFullData(path); });
}
extern "C" bool IsFirstNoxSyncCalled() {
    return plat::GuardExport(coreapi::kCoreApiExports, false, [&]() -> bool { return __QxIsFirstSyncCalled(); });
}
extern "C" DWORD MarkFirstNoxSyncCalled() {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD { return __QxMarkFirstSyncCalled(); });
}
extern "C" DWORD QxIDeleteAllVmInfoTransFile() {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD { return QxDeleteAllVmInfoTransFile(); });
}
extern "C" DWORD QxIDeleteVmInfoTransFile() {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD { return QxDeleteVmInfoTransFile(); });
}
extern "C" DWORD QxCheckDestValid(const wchar_t* folder) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD { return QxCheckIsSysBootVolume(folder); });
}
extern "C" DWORD QxCheckDestNeedHostName(const std::wstring& path, std::wstring& machineName, const wchar_t* vmId) {
    return plat::GuardCode(coreapi::kCoreApiExports,
                           [&]() -> DWORD { return QxCheckPathForBackup(path, machineName, vmId); });
}
extern "C" DWORD QxSaveAdminAccount(const std::wstring& user, const std::wstring& password) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD { return QxSetAdminAccount(user, password); });
}
extern "C" DWORD QxReadAdminAccount(std::wstring& user, std::wstring& password) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD { return QxGetAdminAccount(user, password); });
}
extern "C" DWORD QxCheckAdminAccountValid(const std::wstring& user, const std::wstring& password) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD { return QxCheckAdminAccount(user, password); });
}
extern "C" DWORD QxGetNetworkPathForMappedDrive(const std::wstring& user, MappedDriveList& drives) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD { return QxGetAllMappedDrvPath(user, drives); });
}
extern "C" std::wstring GetNoxSysFolder() {
    return plat::GuardExport(coreapi::kCoreApiExports, std::wstring(),
                             [&]() -> std::wstring { return __QxGetNoxSysFolder(); });
}
extern "C" std::wstring QxIGetAllVmInfo4Trans() {
    return plat::GuardExport(coreapi::kCoreApiExports, std::wstring(),
                             [&]() -> std::wstring { return QxGetAllVmInfo4Trans(); });
}
extern "C" std::wstring QxIGetCachedVmInfo4Trans() {
    return plat::GuardExport(coreapi::kCoreApiExports, std::wstring(),
                             [&]() -> std::wstring { return QxGetCachedVmInfo4Trans(); });
}

// ---- Forwards with a step of their own -------------------------------------------------------------

extern "C" DWORD QxGetLocalDestVolumes(const wchar_t* destination, std::vector<std::wstring>& volumes) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const std::wstring path = destination ? destination : L"";
        return QxGetLocalDestVolPath(path, volumes);
    });
}

extern "C" BOOL QxValidateSessPasswordByHash(const wchar_t* password, DWORD passwordChars, const wchar_t* hash,
                                             DWORD hashChars) {
    return plat::GuardExport(coreapi::kCoreApiExports, FALSE, [&]() -> BOOL {
        if (!password || passwordChars < 1 || passwordChars > 255 || hashChars < 1 || hashChars > 255) {
            // The password pointer is written as 0: never a password's address or text.
            ApiLog().Log(kLogWarning, 0, L"QxValidateSessPasswordByHash: invalid parameter detected 0x%p, %u, 0x%p, %u",
                         nullptr, passwordChars, hash, hashChars);
            return FALSE;
        }
        std::unique_ptr<wchar_t[]> copy(new (std::nothrow) wchar_t[passwordChars + 1]());
        if (!copy) {
            ApiLog().Log(kLogError, 0, L"QxValidateSessPasswordByHash: failed to allocate memory buffer, len = [%u]",
                         passwordChars);
            return FALSE;
        }
        std::wmemcpy(copy.get(), password, passwordChars);
        const BOOL ok = QxValidateSessPwdByHash(copy.get(), (passwordChars + 1) * sizeof(wchar_t), hash);
        plat::WipeSecret(copy.get(), (passwordChars + 1) * sizeof(wchar_t));
        return ok;
    });
}

extern "C" DWORD QxIsEncInfoChanged(const wchar_t* destination, const QX_ENC_SETTINGS* settings) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 1, [&]() -> DWORD {
        static const wchar_t kName[] = L"QxIsEncInfoChanged";
        if (!settings) return 1;
        if (settings->password.size() > coreapi::kMaxPasswordChars) {
            ApiLog().Log(kLogError, 0, L"[%s] Password is too long. MAX[%u]", kName, coreapi::kMaxPasswordChars);
            return 1;
        }
        ENC_INFO info{};
        std::wmemcpy(info.szPassword, settings->password.data(), settings->password.size());
        info.wEncLib = settings->byEncLib;
        info.byEncAlg = static_cast<uint8_t>(settings->wEncAlg);
        NET_CONN_INFO conn{};
        SetNetConnField(conn.szDestPath, destination);
        const DWORD changed = IsEncInfoChanged(&conn, &info);
        plat::WipeSecret(&info, sizeof info);
        ApiLog().Log(kLogVerbose, 0,
                     changed ? L"[%s] Encryption information has been changed. (Lib[%u], Alg[%u], PwdLen[%u])"
                             : L"[%s] Encryption information has NOT been changed. (Lib[%u], Alg[%u], PwdLen[%u])",
                     kName, unsigned{settings->byEncLib}, unsigned{settings->wEncAlg},
                     static_cast<unsigned>(settings->password.size()));
        return changed ? 1 : 0;
    });
}

extern "C" DWORD QxCheckAndRunSessScanProcess(const NET_CONN_INFO* record, void*, DWORD* pid, void*) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        CModuleLog& log = ApiLog();
        if (!QxIsSessScanNeedRun(record, nullptr)) {
            log.Log(kLogInfo, 0, L"No need to start session scan process after backup/restore.");
            return 0;
        }
        log.Log(kLogInfo, 0, L"Need to start session scan process after backup/restore.");
        DWORD scanPid = 0;
        const DWORD rc = QxScanSession4ReclaimHole(record, nullptr, &scanPid);
        if (rc)
            log.Log(kLogError, rc, L"Failed to start session scan process for reclaim hole.");
        else
            log.Log(kLogInfo, 0, L"Succeed to start session scan process for reclaim hole. (ProcID=[%u])", scanPid);
        if (pid) *pid = scanPid;
        return rc;
    });
}

extern "C" DWORD QxIUpdateSessionPasswordByGUID(const std::wstring& guid, const wchar_t* password, DWORD length) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        GUID id{};
        if (!coreapi::ParseBracedGuid(guid, &id)) {
            ApiLog().Log(kLogError, 0, L"[%s] Bad GUID format. (Str=[%s])", L"QxIUpdateSessionPasswordByGUID",
                         guid.c_str());
            return static_cast<DWORD>(E_INVALIDARG);
        }
        return QxAddSessPwdIntoKeyMgmtDB(id, password, length);
    });
}

// ---- Own work ----------------------------------------------------------------------------------------

extern "C" DWORD QxISetPreAllocSpacePercent(DWORD percent) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        std::wstring install;
        DWORD rc = coreapi::PreAllocInstall(&install);
        if (!rc) {
            const std::wstring file = coreapi::PreAllocIni(install);
            rc = plat::WritePrivateProfileString(L"Configuration", L"PreAllocate%",
                                                 std::to_wstring(std::min<DWORD>(percent, 100)), file);
            if (rc) ApiLog().Log(kLogError, rc, L"Failed to write pre-allocate value for file. %s", file.c_str());
        }
        ApiLog().Log(kLogDetail, 0, L"QxISetPreAllocSpacePercent dwPercent is %u.", percent);
        return rc;
    });
}

extern "C" DWORD QxIGetPreAllocSpacePercent(DWORD* percent) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        DWORD value = coreapi::kPreAllocDefault;
        std::wstring install;
        const DWORD rc = coreapi::PreAllocInstall(&install);
        if (!rc) {
            const std::wstring text =
                plat::GetPrivateProfileString(L"Configuration", L"PreAllocate%", L"10", coreapi::PreAllocIni(install));
            const int64_t parsed = WStrToInt64(text);
            value = parsed < 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(parsed, 100));
        }
        if (percent) *percent = value;
        ApiLog().Log(kLogDetail, 0, L"QxIGetPreAllocSpacePercent dwPercent is %u.", value);
        return rc;
    });
}

extern "C" DWORD QxIReadNoxReg(void* data, DWORD* size, DWORD* type, const wchar_t* subKey, const wchar_t* valueName,
                               const wchar_t* key) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        return coreapi::OnNoxRegValue(subKey, valueName, key, [&](HKEY opened) {
            return RegQueryValueExW(opened, valueName, nullptr, type, static_cast<BYTE*>(data), size);
        });
    });
}

extern "C" DWORD QxIWriteNoxReg(const void* data, DWORD size, DWORD type, const wchar_t* subKey,
                                const wchar_t* valueName, const wchar_t* key) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        return coreapi::OnNoxRegValue(subKey, valueName, key, [&](HKEY opened) {
            return RegSetValueExW(opened, valueName, 0, type, static_cast<const BYTE*>(data), size);
        });
    });
}

extern "C" DWORD IsFirmwareuEFI() {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD { return IsFirmwareUefiCheck() ? 1 : 0; });
}

extern "C" DWORD QxISetBackupSetFlag(const wchar_t* destination, DWORD sessionNumber, DWORD flag, const wchar_t* vmId) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!destination) return static_cast<DWORD>(E_INVALIDARG);
        CModuleLog& log = ApiLog();
        std::wstring root, sessionPath;
        DWORD rc = QxGetSessPathByNo(destination, sessionNumber, root, sessionPath, FALSE);
        if (rc) rc = QxGetSessPathByNo(destination, sessionNumber, root, sessionPath, TRUE);
        if (rc) {
            log.Log(kLogError, rc, L"QxISetBackupSetFlag: Failed to get session path. BKDest=[%s], SessNum=[%d]",
                    destination, static_cast<int>(sessionNumber));
            return rc;
        }
        std::wstring file = sessionPath;
        if (!file.empty() && file.back() != L'\\') file += L'\\';
        file += L"BackupInfo.XML";
        BackupInfoRecord record;
        rc = ReadBackupInfoXml(file.c_str(), &record);
        if (rc) {
            log.Log(kLogError, rc, L"QxISetBackupSetFlag: Failed to get backup info. Path=[%s]", file.c_str());
            return rc;
        }
        record.BackupDetail.BackupSetFlag = flag;
        rc = WriteBackupInfoXml(&record, file.c_str());
        if (rc) {
            log.Log(kLogError, rc, L"QxISetBackupSetFlag: Failed to update backup info. Path=[%s]", file.c_str());
            return rc;
        }
        const wchar_t* vmText = vmId ? vmId : L"NULL";
        if (QxUpdateCatalogInfoHistory(record.BackupDetail.SessGuid, file, vmId) == 0)
            log.Log(kLogVerbose, 0, L"Succeed to update backup history. (GUID=[%s], Path=[%s], VMID=[%s])",
                    record.BackupDetail.SessGuid.c_str(), file.c_str(), vmText);
        else
            log.Log(kLogError, 0, L"Failed to update backup history. (GUID=[%s], Path=[%s], VMID=[%s])",
                    record.BackupDetail.SessGuid.c_str(), file.c_str(), vmText);
        rc = QxUpdateBackupInfoDb(root, record);
        if (rc == 0)
            log.Log(kLogVerbose, 0, L"Succeed to update backupinfodb. (GUID=[%s], BKDest=[%s], Num=[%u], VMID=[%s])",
                    record.BackupDetail.SessGuid.c_str(), root.c_str(), sessionNumber, vmText);
        else
            log.Log(kLogInfo, rc, L"Failed to update backupinfodb. (GUID=[%s], BKDest=[%s], Num=[%u], VMID=[%s])",
                    record.BackupDetail.SessGuid.c_str(), root.c_str(), sessionNumber, vmText);
        return rc;
    });
}

extern "C" DWORD QxCheckBMRPerformed() {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, 0, []() -> DWORD {
        CModuleLog& log = ApiLog();
        const DWORD bmr = IsRestoredByBmr();
        if (bmr) log.Log(kLogInfo, 0, L"The os is restored by BMR");
        const DWORD v2p = IsRestoredByV2p();
        if (v2p) {
            log.Log(kLogInfo, 0, L"The os is restored by v2p");
            if (ClearV2pRestoredMark() == 0)
                log.Log(kLogInfo, 0, L"Succeed to clean v2p flag");
            else
                log.Log(kLogInfo, 0, L"Fail to clean v2p flag");
        }
        return bmr & v2p;
    });
}
