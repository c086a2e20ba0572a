#include "Destinations/DestExports.h"

#include <new>
#include <vector>

#include "CoreFuncsMain.h"
#include "Destinations/NetConnections.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "HostServices/DriveTypes.h"
#include "ShareConnections.h"
#include "Text.h"
#include "Volumes.h"

namespace {

bool EndsWithSep(const std::wstring& s) { return !s.empty() && (s.back() == L'\\' || s.back() == L'/'); }

// A file name no user file can have: the write tests create it new and remove
// only what they created.
std::wstring UniqueTestFileName(const wchar_t* stem) {
    GUID guid;
    NewGuid(guid);
    return std::wstring(stem) + GuidToBracedUpper(guid) + L".txt";
}

// Creates the file new (never opening an existing one), closes and deletes it.
DWORD CreateAndDeleteTestFile(const std::wstring& path) {
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::CreateNew);
    mode.share = FILE_SHARE_READ;
    DWORD rc = plat::Fs().Open(path, mode, &file);
    if (rc) return rc;
    file.reset();
    (void)plat::Fs().Delete(path);  // the write test passed; a left test file is harmless
    return ERROR_SUCCESS;
}

// Whether the calling session is connected to the folder's remote name now.
// Unknown counts as connected, so that a connection of somebody else is never
// dropped on a guess.
bool IsConnectedNow(const std::wstring& folder) {
    std::vector<NET_CONNECTION_ENTRY> connections;
    const DWORD rc = QxGetCurrentConnections(connections);
    if (rc == ERROR_NO_MORE_ITEMS) return false;
    if (rc) return true;
    const std::wstring remote = NetRemoteNameOfFolder(folder);
    for (const NET_CONNECTION_ENTRY& c : connections) {
        std::wstring name = plat::FromU16Field(c.remoteName, 260);
        if (plat::EqualsNoCase(NetRemoteNameOfFolder(name), remote)) return true;
    }
    return false;
}

void LogChain(CModuleLog& log, DWORD level, const wchar_t* fn, const std::vector<std::wstring>& folders) {
    for (const std::wstring& f : folders) log.Log(level, 0, L"%s: get backup destination[%s]", fn, f.c_str());
}

}  // namespace

extern "C" DWORD CreateIQorGlintDev(IQorGlintDev** out) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"CreateIQorGlintDev";
        if (!out) {
            CfLog().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input parameter is NULL", fn);
            return ERROR_INVALID_PARAMETER;
        }
        *out = nullptr;
        CQorGlintDev* dev = new (std::nothrow) CQorGlintDev;
        if (!dev) {
            CfLog().Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: Cannot allocate memory for CQorGlintDev", fn);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        *out = dev;
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxUpdateBackupDevSig(const NET_CONN_INFO* current, const NET_CONN_INFO* previous, DWORD flag) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        CQorGlintDev dev;
        return dev.InitBackupDev(current, previous, flag);
    });
}

extern "C" DWORD QxCheckDestAccess(const NET_CONN_INFO* info, DWORD checkWrite) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxCheckDestAccess";
        if (!info) return ERROR_INVALID_PARAMETER;
        CQorGlintDev dev;
        const std::wstring dest = NetConnField(info->szDestPath);
        const bool remote = QxGetPathDriveType(dest.c_str()) == DRIVE_REMOTE;
        const bool connectedBefore = remote && IsConnectedNow(dest);
        DWORD rc = dev.TryToAccess(info);
        if (rc) {
            dev.Log().Log(kLogError, rc, L"%s: Try to access[%s] failed", fn, dest.c_str());
            return rc;
        }
        if (!checkWrite) return ERROR_SUCCESS;
        std::wstring testPath;
        if (!(dest.compare(0, 4, L"\\\\?\\") == 0 || dest.compare(0, 2, L"\\\\") == 0)) testPath = L"\\\\?\\";
        testPath += dest;
        if (testPath.empty() || testPath.back() != L'\\') testPath += L'\\';
        testPath += UniqueTestFileName(L"testfileaccess");
        rc = CreateAndDeleteTestFile(testPath);
        if (rc == ERROR_SUCCESS) return ERROR_SUCCESS;
        dev.Log().Log(kLogVerbose, rc, L"%s: The folder[%s] is not writable", fn, dest.c_str());
        if (remote && !connectedBefore) {
            const DWORD cancel =
                WNetCancelConnection2W(NetRemoteNameOfFolder(dest).c_str(), CONNECT_UPDATE_PROFILE, TRUE);
            if (cancel == ERROR_SUCCESS)
                dev.Log().Log(kLogInfo, 0, L"%s: remove connection from folder[%s]", fn, dest.c_str());
            else
                dev.Log().Log(kLogError, cancel, L"%s: Fail to remove connection from folder[%s]", fn, dest.c_str());
        }
        return rc;
    });
}

extern "C" DWORD QxFinishAccessDest(const NET_CONN_INFO* info) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!info) return ERROR_SUCCESS;
        const wchar_t* fn = L"CQorGlintDev::FinishAccess";
        const DWORD rc = QxDisconnectRemoteSource(info->szDestPath, FALSE, info->szUserName);
        if (rc)
            CfLog().Log(kLogError, rc, L"%s: Fail to QxDisconnectRemoteSource[%s, %s]", fn, info->szDestPath,
                        info->szUserName);
        else
            CfLog().Log(kLogVerbose, 0, L"%s: Succeed to QxDisconnectRemoteSource[%s, %s]", fn, info->szDestPath,
                        info->szUserName);
        return rc;
    });
}

extern "C" DWORD QxInitBackupDestForBackend(const wchar_t* dest, const wchar_t* domain, const wchar_t* user,
                                            const wchar_t* password) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxInitBackupDestForBackend";
        CQorGlintDev dev;
        if (!dest || !*dest) {
            dev.Log().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input backup destination is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        struct Record {
            NET_CONN_INFO r;
            Record() { ZeroNetConnInfo(r); }
            ~Record() { ZeroNetConnInfo(r); }
        } record;
        SetNetConnField(record.r.szDestPath, dest);
        if (domain && *domain) SetNetConnField(record.r.szDomain, domain);
        if (user && *user) SetNetConnField(record.r.szUserName, user);
        if (password && *password) SetNetConnField(record.r.szPassword, password);
        DWORD rc = dev.TryToAccess(&record.r);
        if (rc) {
            dev.Log().Log(kLogError, rc, L"%s: Fail to access backup destination[%s]", fn, dest);
            return rc;
        }
        if (!dev.IsBackupDev(dest)) {
            dev.Log().Log(kLogError, GetLastError(),
                          L"%s: Backup Destination[%s] has not be initialized, need to initialize it again", fn, dest);
            rc = dev.InitBackupDev(&record.r, nullptr, 0);
            if (rc) {
                dev.Log().Log(kLogError, rc, L"%s: Init backup dest[%s] failed", fn, dest);
                return rc;
            }
        }
        std::vector<std::wstring> folders;
        rc = dev.GetAllBackupDestinations(dest, folders);
        if (rc) dev.Log().Log(kLogError, rc, L"%s: Fail to GetAllBackupDestinations[%s]", fn, dest);
        LogChain(dev.Log(), 3, fn, folders);
        return rc;
    });
}

extern "C" DWORD QxInitBackupDestForBackendEx(const NET_CONN_INFO* info, std::wstring& failedFolder, DWORD backupType,
                                              DWORD jobType) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxInitBackupDestForBackendEx";
        CQorGlintDev dev;
        CModuleLog& log = dev.Log();
        if (!info) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input backup destination is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        const std::wstring dest = NetConnField(info->szDestPath);
        log.Log(kLogInfo, 0, L"Enter %s[ dest[%s], Backup type is [%d], Job type is [%d] ]", fn, dest.c_str(),
                backupType, jobType);
        DWORD rc = dev.TryToAccess(info);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to access backup destination[%s]", fn, dest.c_str());
        } else {
            const std::wstring testPath = dest + (EndsWithSep(dest) ? L"" : L"\\") + UniqueTestFileName(L"testWrite");
            rc = CreateAndDeleteTestFile(testPath);
            if (rc) {
                log.Log(kLogError, rc, L"%s: Directory[%s] is not writable", fn, dest.c_str());
                failedFolder = dest;
            }
        }
        if (rc == ERROR_SUCCESS && !dev.IsBackupDev(dest.c_str())) {
            log.Log(kLogError, GetLastError(),
                    L"%s: Backup Destination[%s] has not be initialized, need to initialize it again", fn,
                    dest.c_str());
            rc = dev.InitBackupDev(info, nullptr, jobType == 2 ? 1 : 0);
            if (rc) log.Log(kLogError, rc, L"%s: Init backup dest[%s] failed", fn, dest.c_str());
        }
        if (rc == ERROR_SUCCESS) {
            std::vector<std::wstring> folders;
            std::wstring failed;
            rc = dev.CheckAvailableBackupDestinations(dest.c_str(), folders, failed);
            if (rc) {
                failedFolder = failed;
                log.Log(kLogError, rc, L"%s: Fail to GetAllBackupDestinations[%s], error dest is[%s]", fn, dest.c_str(),
                        failed.c_str());
                if (backupType == 0) {
                    log.Log(kLogInfo, 0, L"%s: this is a full backup", fn);
                    rc = ERROR_SUCCESS;
                }
            }
            LogChain(log, 2, fn, folders);
        }
        log.Log(kLogVerbose, rc, L"Exit %s", fn);
        return rc;
    });
}

extern "C" DWORD QxDoneInitBackupDestForBackend(const wchar_t* dest) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxDoneInitBackupDestForBackend";
        CQorGlintDev dev;
        if (!dest || !*dest) {
            dev.Log().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input backup destination is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        std::vector<std::wstring> folders;
        DWORD rc = dev.GetAllBackupDestinationsEx(dest, folders);
        if (rc) {
            dev.Log().Log(kLogError, rc, L"%s: Cannot get all backup destinations from[%s]", fn, dest);
            folders.assign(1, dest);
        }
        rc = ERROR_SUCCESS;
        for (const std::wstring& folder : folders) {
            rc = QxDisconnectRemoteSource(folder.c_str(), FALSE, nullptr);
            if (rc) dev.Log().Log(kLogError, rc, L"%s: Fail to disconnect[%s]", fn, folder.c_str());
        }
        return rc;
    });
}

extern "C" DWORD QxUpdateNodeInfo(const NET_CONN_INFO* info, const NOX_NODE_INFO* nodeInfo) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxUpdateNodeInfo";
        CQorGlintDev dev;
        if (!info || !nodeInfo) {
            dev.Log().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Update Node Info parameter is invalid.", fn);
            return ERROR_INVALID_PARAMETER;
        }
        const DWORD rc = dev.UpdateNoxNodeInfo(info->szDestPath, nodeInfo);
        if (rc) dev.Log().Log(kLogError, rc, L"%s: Update Node Info failed.", fn);
        return rc;
    });
}

extern "C" DWORD QxUpdateLocalNodeInfo(const NET_CONN_INFO* info) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxUpdateLocalNodeInfo";
        CQorGlintDev dev;
        if (!info) {
            dev.Log().Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Update Local Node Info parameter is invalid.", fn);
            return ERROR_INVALID_PARAMETER;
        }
        const DWORD rc = dev.SaveNoxNodeInfo(info->szDestPath);
        if (rc) dev.Log().Log(kLogError, rc, L"%s: Update Local Node Info failed.", fn);
        return rc;
    });
}
