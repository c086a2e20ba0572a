// The session exports over QxSess, and the checks a backup job makes before
// it continues a chain with an incremental session.
#include <cwchar>

#include "BackupInfoRecord.h"
#include "CfgReader.h"
#include "CoreFuncsMain.h"
#include "Destinations/NetConnections.h"
#include "Destinations/QorGlintDev.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "HostServices/DataCipher.h"
#include "HostServices/DriveTypes.h"
#include "HostServices/ProductSettings.h"
#include "ModuleLog.h"
#include "RecoveryCore.h"
#include "Registry.h"
#include "Sessions/QorSession.h"
#include "Sessions/SessionPaths.h"
#include "Text.h"
#include "Volumes.h"

namespace {

constexpr const wchar_t* kProductKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox";
constexpr DWORD kErrNoReader = 10;  // RecoveryCore gave no layout reader or no system information

bool FileMissing(DWORD rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

// The session-identity key: per virtual machine or for this machine. A UUID
// that is not one key name (a separator would reach another key) is refused.
DWORD SessGuidKey(const wchar_t* vmUuid, std::wstring* key) {
    if (vmUuid && *vmUuid) {
        if (!plat::IsSingleComponent(vmUuid)) return ERROR_INVALID_PARAMETER;
        *key = std::wstring(kProductKey) + L"\\vSphereVMInstUUID\\" + vmUuid;
    } else {
        *key = std::wstring(kProductKey) + L"\\QxBackupDll";
    }
    return ERROR_SUCCESS;
}

// Leading decimal digits of a text (0 when none).
DWORD DecimalValue(const std::wstring& text) {
    uint64_t v = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') break;
        v = v * 10 + static_cast<uint64_t>(c - L'0');
        if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    }
    return static_cast<DWORD>(v);
}

// The information file of the chain's last session that is not the crashed
// one, for a comparison with the coming backup. 0 and the record; *nothing
// set (and 0) when the chain holds no session to compare with; otherwise the
// code of the step that failed: a failure is never taken for "nothing".
DWORD ReadLastSessForCompare(CModuleLog& log, const wchar_t* fn, const std::wstring& path, const wchar_t* readLine,
                             BackupInfoRecord& record, bool* nothing) {
    *nothing = false;
    DWORD crashed = 0, crashedSession = 0;
    if (QxCheckJobCrashed(&crashed, &crashedSession) != ERROR_SUCCESS || !crashed) crashedSession = 0;
    if (crashedSession) log.Log(kLogVerbose, 0, L"%s: latest crashed job session is %d", fn, crashedSession);

    QxSess sess(&log);
    std::vector<std::wstring> list;
    DWORD rc = sess.GetSessPath(path, list);
    if (rc) {
        log.Log(kLogVerbose, rc, L"%s: Cannot find any master session path based on[%s]", fn, path.c_str());
        // A destination without a signature or without sessions has nothing
        // to compare with; anything else is a failure to look.
        if (rc == ERROR_NOT_FOUND || rc == ERROR_NO_MATCH || FileMissing(rc)) {
            *nothing = true;
            return ERROR_SUCCESS;
        }
        return rc;
    }
    std::wstring chosen;
    for (auto it = list.rbegin(); it != list.rend() && chosen.empty(); ++it) {
        std::wstring s = *it;
        TrimTrailingSlash(s);
        if (crashedSession && SessionNumberOfPath(s) == crashedSession) {
            log.Log(kLogVerbose, 0, L"%s: Crashed Session[%s] is skipped", fn, s.c_str());
            continue;
        }
        const std::wstring info = s + L"\\BackupInfo.xml";
        plat::FileInfo fi;
        rc = plat::Fs().GetInfo(info, &fi);
        if (!rc) {
            chosen = info;
            break;
        }
        log.Log(kLogVerbose, rc, L"%s: Cannot access [%s]", fn, info.c_str());
        if (!FileMissing(rc)) return rc;
    }
    if (chosen.empty()) {
        log.Log(kLogError, ERROR_NO_MORE_ITEMS, L"%s: Cannot find any BackInfo.xml based on[%s]", fn, path.c_str());
        *nothing = true;
        return ERROR_SUCCESS;
    }
    log.Log(kLogVerbose, 0, readLine, fn, chosen.c_str());
    rc = ReadBackupInfoXml(chosen.c_str(), &record);
    if (rc) log.Log(kLogError, rc, L"%s: Fail to ReadBackupInfoXml[%s]", fn, chosen.c_str());
    return rc;
}

}  // namespace

extern "C" DWORD QxGetSess(const NET_CONN_INFO* conn, std::vector<std::wstring>& list) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetSess";
        CModuleLog log(L"CoreFuncs");
        log.Log(kLogVerbose, 0, L"Enter %s", fn);
        if (!conn) return ERROR_INVALID_PARAMETER;
        const std::wstring path = NetConnField(conn->szDestPath);
        const std::wstring user = NetConnField(conn->szUserName);
        CQorGlintDev dev;
        const bool connect = QxGetPathDriveType(path.c_str()) == DRIVE_REMOTE && !user.empty();
        if (connect) {
            const DWORD rc = dev.TryToAccess(conn);
            if (rc) {
                log.Log(kLogError, rc, L"%s: Cannot access[%s, %s]", fn, path.c_str(), user.c_str());
                return rc;
            }
        }
        QxSess sess(&log);
        const DWORD rc = sess.GetSessPath(path, list);
        if (rc) log.Log(kLogError, rc, L"%s: Error happened when GetSessPath from[%s]", fn, path.c_str());
        if (connect) {
            const wchar_t* fin = L"CQorGlintDev::FinishAccess";
            const DWORD d = QxDisconnectRemoteSource(path.c_str(), FALSE, user.c_str());
            if (d)
                log.Log(kLogError, d, L"%s: Fail to QxDisconnectRemoteSource[%s, %s]", fin, path.c_str(), user.c_str());
            else
                log.Log(kLogVerbose, 0, L"%s: Succeed to QxDisconnectRemoteSource[%s, %s]", fin, path.c_str(),
                        user.c_str());
        }
        log.Log(kLogVerbose, 0, L"Exit %s", fn);
        return rc;
    });
}

extern "C" DWORD QxGetSessPathByNo(const std::wstring& path, DWORD number, std::wstring& root, std::wstring& sessPath,
                                   BOOL purge) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetSessPathByNo";
        CModuleLog log(L"CoreFuncs");
        log.Log(kLogVerbose, 0, L"%s: Begin to get Sess[%s, %d]", fn, path.c_str(), number);
        QxSess sess(&log);
        const DWORD rc = sess.GetSessPathByNum(path, number, sessPath, root, purge);
        if (rc) log.Log(kLogError, rc, L"%s: Fail to get sess[%s, %d]", fn, path.c_str(), number);
        log.Log(kLogVerbose, rc, L"%s: Find to get sess[%s]", fn, sessPath.c_str());
        return rc;
    });
}

extern "C" BOOL QxCheckDestEmpty(const NET_CONN_INFO* conn) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        const wchar_t* fn = L"QxCheckDestEmpty";
        CModuleLog log(L"CoreFuncs");
        if (!conn) {
            log.Log(kLogVerbose, ERROR_INVALID_PARAMETER, L"%s: Input parameter is null", fn);
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const std::wstring path = NetConnField(conn->szDestPath);
        log.Log(kLogVerbose, 0, L"%s: Begin to check full backup under[%s]", fn, path.c_str());
        BOOL result = TRUE;
        CQorGlintDev dev;
        DWORD code = dev.TryToAccess(conn);
        if (code) {
            log.Log(kLogError, code, L"%s: Cannot access %s", fn, path.c_str());
            result = FALSE;
        } else {
            QxSess sess(&log);
            std::vector<std::wstring> list;
            code = sess.GetSpecifiedSessPath(path, list);
            if (code) {
                log.Log(kLogVerbose, code, L"%s: Cannot find any backup under [%s]", fn, path.c_str());
            } else if (const std::wstring one = FirstSessWithInfo(list); !one.empty()) {
                log.Log(kLogVerbose, 0, L"%s: There is one backup[%s]", fn, one.c_str());
                result = FALSE;
            }
        }
        log.Log(kLogVerbose, code, L"%s: End check full backup", fn);
        SetLastError(code);
        return result;
    });
}

extern "C" BOOL QxCheckDestChainContainSess(const NET_CONN_INFO* conn) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        const wchar_t* fn = L"QxCheckDestChainContainSess";
        CModuleLog log(L"CoreFuncs");
        if (!conn) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const std::wstring path = NetConnField(conn->szDestPath);
        CQorGlintDev dev;
        const DWORD rc = dev.TryToAccess(conn);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Cannot access[%s, %s]", fn, path.c_str(),
                    NetConnField(conn->szUserName).c_str());
            SetLastError(rc);
            return FALSE;
        }
        std::vector<std::wstring> folders;
        dev.GetAllBackupDestinationsEx(path.c_str(), folders);
        if (folders.empty()) folders.push_back(path);
        for (const std::wstring& folder : folders) {
            QxSess sess(&log);
            std::vector<std::wstring> list;
            if (sess.GetSpecifiedSessPath(folder, list)) continue;
            if (const std::wstring one = FirstSessWithInfo(list); !one.empty()) {
                log.Log(kLogVerbose, 0, L"%s: Got one [%s]", fn, one.c_str());
                return TRUE;
            }
        }
        return FALSE;
    });
}

extern "C" BOOL IsVhdFormatChanged(const NET_CONN_INFO* conn, DWORD level) {
    // A check that cannot be made answers TRUE ("changed"): continuing a chain
    // whose disk format is unknown is the one answer that must never be given.
    return plat::GuardExport<BOOL>(kCoreFuncsExports, TRUE, [&]() -> BOOL {
        const wchar_t* fn = L"IsVhdFormatChanged";
        CModuleLog log(L"CoreFuncs");
        CQorGlintDev dev;
        if (ReachDestForCheck(log, fn, conn, dev) != 0) return TRUE;
        const std::wstring path = NetConnField(conn->szDestPath);
        log.Log(kLogVerbose, 0, L"%s: Start to check whether vhd format is changed[%s], input level is %d", fn,
                path.c_str(), level);
        BackupInfoRecord record;
        bool nothing = false;
        DWORD rc =
            ReadLastSessForCompare(log, fn, path, L"%s: Latest backup configuration file is %s", record, &nothing);
        if (rc) {
            SetLastError(rc);
            return TRUE;
        }
        SetLastError(ERROR_SUCCESS);
        if (nothing) return FALSE;
        const std::wstring& text = record.BackupDetail.CompressType;
        log.Log(kLogInfo, 0, L"%s: The latest compress level is %s", fn, text.c_str());
        const DWORD latest = DecimalValue(text);
        if ((latest != 0) == (level != 0)) return FALSE;
        log.Log(kLogInfo, 0, L"%s: The latest compress level[%d] is different from current compress level[%d]", fn,
                latest, level);
        return TRUE;
    });
}

extern "C" DWORD IsEncInfoChanged(const NET_CONN_INFO* conn, const ENC_INFO* info) {
    // As above: a check that cannot be made answers "type changed" (2).
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 2, [&]() -> DWORD {
        const wchar_t* fn = L"IsEncInfoChanged";
        CModuleLog log(L"CoreFuncs");
        if (conn && !info) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: current enc info cannot be NULL", fn);
            SetLastError(ERROR_INVALID_PARAMETER);
            return 2;
        }
        CQorGlintDev dev;
        if (ReachDestForCheck(log, fn, conn, dev) != 0) return 2;
        const std::wstring path = NetConnField(conn->szDestPath);
        const DWORD type = (static_cast<DWORD>(info->wEncLib) << 16) | info->byEncAlg;
        std::wstring hash;
        if (type != 0) {
            const size_t len = wcsnlen(info->szPassword, std::size(info->szPassword) - 1);
            CalcMD5Hex(std::wstring(info->szPassword, len).c_str(), hash);
        }
        log.Log(kLogVerbose, 0,
                L"%s: Start to check whether Enc info is changed[%s], current enc info: enc type [%u], password "
                L"hash [%s]",
                fn, path.c_str(), type, L"******");
        BackupInfoRecord record;
        bool nothing = false;
        DWORD rc = ReadLastSessForCompare(log, fn, path, L"%s: last backup configuration file is %s", record, &nothing);
        if (rc) {
            SetLastError(rc);
            return 2;
        }
        SetLastError(ERROR_SUCCESS);
        if (nothing) return 0;
        log.Log(kLogInfo, 0, L"%s: enc info of last backup: enc type [%s], password hash [%s]", fn,
                record.BackupDetail.EncryptType.c_str(), L"******");
        const DWORD lastType = DecimalValue(record.BackupDetail.EncryptType);
        if (lastType != type) {
            log.Log(kLogInfo, 0,
                    L"%s: encryptioin type changed since last backup: cur enc type [%u], cur enc type [%u]", fn, type,
                    lastType);
            return 2;
        }
        if (!plat::EqualsNoCase(hash, record.BackupDetail.EncryptPasswordHash)) {
            log.Log(kLogInfo, 0, L"%s: password changed since last backup", fn);
            return 1;
        }
        return 0;
    });
}

extern "C" DWORD QxRecordSessGuid(const std::wstring& guid, const wchar_t* vmUuid) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxRecordSessGuid";
        CModuleLog log(L"CoreFuncs");
        std::wstring key;
        DWORD rc = SessGuidKey(vmUuid, &key);
        if (rc) {
            log.Log(kLogError, rc, L"%s: [%s] is not a virtual machine instance UUID", fn, vmUuid);
            SetLastError(rc);
            return rc;
        }
        plat::RegKey k;
        rc = k.Open(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS);
        if (rc && rc != ERROR_FILE_NOT_FOUND) {
            log.Log(kLogError, rc, L"%s: Fail to open ZQ Registry Key[%s]", fn, key.c_str());
            SetLastError(rc);
            return rc;
        }
        if (rc) {
            rc = k.Create(HKEY_LOCAL_MACHINE, key, KEY_READ | KEY_WRITE);
            if (rc) {
                log.Log(kLogError, rc, L"%s: Fail to Create ZQ Registry Key[%s]", fn, key.c_str());
                return rc;
            }
        }
        rc = plat::RegSetString(k.get(), kSessGuidValueName, guid);
        if (rc) log.Log(kLogError, rc, L"%s: Fail to Set value[%s]", fn, guid.c_str());
        return rc;
    });
}

namespace {

// The newest session with its information file, its record, and the GUID
// recorded in the registry. Steps as codes: 1 no last session, 2 unreadable
// information file, 3 no recorded GUID; 0 when all were read.
struct LastSessCheck {
    std::wstring sessPath, sessGuid, recorded;
    DWORD failedStep = 0, code = 0;
};

LastSessCheck CheckLastSess(CModuleLog& log, const wchar_t* fn, const std::wstring& path, const std::wstring& key) {
    LastSessCheck r;
    QxSess sess(&log);
    r.code = sess.GetLastSessPath(path, r.sessPath);
    if (r.code) {
        log.Log(kLogError, r.code, L"%s: Cannot find session path from[%s]", fn, path.c_str());
        r.failedStep = 1;
        return r;
    }
    log.Log(kLogVerbose, 0, L"%s: Got last session path[%s]", fn, r.sessPath.c_str());
    const std::wstring info = SessInfoFile(r.sessPath);
    BackupInfoRecord record;
    r.code = ReadBackupInfoXml(info.c_str(), &record);
    if (r.code) {
        log.Log(kLogError, r.code, L"%s: Cannot read[%s]", fn, info.c_str());
        r.failedStep = 2;
        return r;
    }
    r.sessGuid = record.BackupDetail.SessGuid;
    log.Log(kLogVerbose, 0, L"%s: Got last session GUID[%s] in [%s]", fn, r.sessGuid.c_str(), r.sessPath.c_str());
    plat::RegKey k;
    r.code = k.Open(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS);
    if (r.code) {
        log.Log(kLogError, r.code, L"%s: Fail to open registry[%s]", fn, key.c_str());
        r.failedStep = 3;
        return r;
    }
    r.code = plat::RegGetString(k.get(), kSessGuidValueName, &r.recorded);
    if (r.code) {
        log.Log(kLogError, r.code, L"%s: Fail to get session GUID from[%s]", fn, key.c_str());
        r.failedStep = 3;
        return r;
    }
    log.Log(kLogVerbose, 0, L"%s: Get Session GUID from reg[%s]", fn, r.recorded.c_str());
    return r;
}

}  // namespace

extern "C" BOOL QxCheckIncBackupCanBeDone(const std::wstring& path, const wchar_t* vmUuid) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        const wchar_t* fn = L"QxCheckIncBackupCanBeDone";
        CModuleLog log(L"CoreFuncs");
        std::wstring key;
        if (DWORD rc = SessGuidKey(vmUuid, &key)) {
            SetLastError(rc);
            return FALSE;
        }
        const LastSessCheck r = CheckLastSess(log, fn, path, key);
        if (r.failedStep) {
            SetLastError(r.code);
            return r.failedStep == 3 ? TRUE : FALSE;
        }
        return plat::EqualsNoCase(r.recorded, r.sessGuid) ? TRUE : FALSE;
    });
}

extern "C" DWORD QxGetLastIncBackupPath(const std::wstring& path, std::wstring& sessPath) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        CModuleLog log(L"CoreFuncs");
        std::wstring key;
        SessGuidKey(nullptr, &key);
        const LastSessCheck r = CheckLastSess(log, L"QxGetLastIncBackupPath", path, key);
        switch (r.failedStep) {
            case 1:
                return r.code;
            case 2:
                return ERROR_SUCCESS;
            case 3:
                return 1;
            default:
                break;
        }
        if (plat::EqualsNoCase(r.recorded, r.sessGuid)) sessPath = r.sessPath;
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxGetGrtOSInfo(const std::wstring& path, DWORD number, GRT_OS_INFO* info) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetGrtOSInfo";
        if (!info) return ERROR_INVALID_PARAMETER;
        *info = GRT_OS_INFO{};
        CModuleLog log(L"CoreFuncs");
        log.Log(kLogVerbose, 0, L"%s: begin get info", fn);
        QxSess sess(&log);
        std::wstring sessPath, root;
        DWORD rc = sess.GetSessPathByNum(path, number, sessPath, root, FALSE);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Cannot get session path for[%d] from[%s]", fn, number, path.c_str());
            return rc;
        }
        log.Log(kLogVerbose, 0, L"%s: Get Sess path[%s]", fn, sessPath.c_str());
        TrimTrailingSlash(sessPath);
        const std::wstring file = sessPath + L"\\AdrConfigure.xml";
        ICfgReader* reader = nullptr;
        if (!CreateCfgReader(&reader) || !reader) {
            log.Log(kLogError, kErrNoReader, L"%s: Fail to get reader for adrconfigure.xml", fn);
            return kErrNoReader;
        }
        rc = reader->Init(file.c_str(), &log);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to init reader for[%s]", fn, file.c_str());
        } else {
            CFG_SYSTEM_INFO sys;
            if (reader->QuerySystemInfo(kCfgSystemInfo, &sys)) {
                info->dwMajorVersion = sys.MajorVersion;
                info->dwMinorVersion = sys.MinorVersion;
                info->dwBuildNumber = sys.BuildNumber;
                info->dwProcessorArchitecture = sys.ProcessorArchitecture;
            } else {
                rc = kErrNoReader;
                log.Log(kLogError, rc, L"%s: Fail to get system info from[%s]", fn, file.c_str());
            }
        }
        ReleaseCfgReader(reader);
        log.Log(kLogVerbose, rc, L"%s: finish get info", fn);
        return rc;
    });
}
