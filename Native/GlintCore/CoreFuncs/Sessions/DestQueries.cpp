// Destination queries: chain listings, shares under a network destination,
// volumes of the chain's local folders, a folder's destination GUID and the
// compression level of the latest backup.
#include "Sessions/DestQueries.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#include "BackupInfoRecord.h"
#include "CoreFuncsMain.h"
#include "Destinations/DestExports.h"
#include "Destinations/NetConnections.h"
#include "Destinations/QorGlintDev.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "HostServices/DriveTypes.h"
#include "ModuleLog.h"
#include "RecoveryCore.h"
#include "Sessions/QorSession.h"
#include "ShareConnections.h"
#include "VolumePaths.h"
#include "Volumes.h"

namespace {

constexpr DWORD kDriveRemote = 4;
constexpr DWORD kDriveFixed = 3;

std::wstring Field(const wchar_t (&f)[kNetConnFieldChars]) { return NetConnField(f); }

// Closes a network enumeration when it goes out of scope.
struct NetEnum {
    HANDLE_NETENUM h = nullptr;
    ~NetEnum() {
        if (h) WNetCloseEnum(h);
    }
};

void LogChain(CModuleLog& log, const wchar_t* fn, const std::vector<NET_CONN_INFO>& chain) {
    log.Log(kLogInfo, 0, L"%s: Got all backup destinations:", fn);
    for (const NET_CONN_INFO& r : chain) log.Log(kLogInfo, 0, L"   %s", r.szDestPath);
}

}  // namespace

extern "C" DWORD QxGetAllBackupDestinations(const wchar_t* dest, wchar_t** list, DWORD* chars) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetAllBackupDestinations";
        CModuleLog log(L"CoreFuncs");
        if (!dest || !*dest || !list) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input parameters are invalid", fn);
            return ERROR_INVALID_PARAMETER;
        }
        log.Log(kLogInfo, 0, L"Enter %s[%s]", fn, dest);
        LUID logon{};
        if (GetLogonId(&logon)) log.Log(kLogError, 0, L"%s: Fail to get logon id", fn);
        log.Log(kLogInfo, 0, L"%s: Logon sess[%d:%d]", fn, logon.HighPart, logon.LowPart);
        *list = nullptr;
        if (chars) *chars = 0;
        CQorGlintDev dev;
        std::vector<std::wstring> folders;
        const DWORD rc = dev.GetAllBackupDestinationsEx(dest, folders);
        // A chain that could be walked only in part is a failure: a caller
        // must not take some folders of a chain for all of them.
        if (rc) {
            log.Log(kLogError, rc, L"%s: CQorGlintDev::GetAllBackupDestinations[%s] failed", fn, dest);
            return rc;
        }
        if (folders.empty()) {
            log.Log(kLogVerbose, 0, L"%s: Backup destination chain for[%s] is empty", fn, dest);
            return ERROR_SUCCESS;
        }
        size_t total = 1;
        for (const std::wstring& f : folders) total += f.size() + 1;
        if (total > 0xFFFFFFFFu) return ERROR_NOT_ENOUGH_MEMORY;
        auto* block = static_cast<wchar_t*>(std::calloc(total, sizeof(wchar_t)));
        if (!block) {
            log.Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: Cannot allocate memory for ppszDestList", fn);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (chars) *chars = static_cast<DWORD>(total);
        wchar_t* p = block;
        for (const std::wstring& f : folders) {
            std::wmemcpy(p, f.c_str(), f.size());
            p += f.size() + 1;
        }
        *list = block;
        log.Log(kLogVerbose, 0, L"Exit %s", fn);
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD DRGetAllBackupDestinations(const NET_CONN_INFO* dest, std::vector<NET_CONN_INFO>& records,
                                            NET_CONN_INFO* unreachable, DR_DEST_CALLBACK callback) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"DRGetAllBackupDestinations";
        CModuleLog log(L"CoreFuncs");
        log.Log(kLogVerbose, 0, L"Begin to %s", fn);
        if (!dest || !unreachable) return ERROR_INVALID_PARAMETER;
        CQorGlintDev dev;
        std::vector<NET_CONN_INFO> chain;
        DWORD driveType = 0;
        const DWORD rc = dev.TrackAllBackupDestinations(dest, records, chain, unreachable, &driveType);
        auto finish = [&]() -> DWORD {
            LogChain(log, fn, chain);
            records = chain;
            log.Log(kLogVerbose, 0, L"End %s", fn);
            return ERROR_SUCCESS;
        };
        if (!rc) return finish();
        log.Log(kLogError, rc, L"%s: Fail to track all backup destinations, unaccess path is %s, need user input", fn,
                unreachable->szDestPath);
        if (driveType == 0) {
            // The walk failed before it met an unreachable folder: no drive
            // type to answer with, and 0 would read as success.
            SetLastError(rc);
            return rc;
        }
        if (!callback) {
            log.Log(kLogError, rc, L"%s: No call back function, user cannot input", fn);
            SetLastError(rc);
            return driveType;
        }
        if (driveType != kDriveRemote) {
            SetLastError(rc);
            return driveType;
        }
        for (int attempt = 1; attempt <= 3; ++attempt) {
            log.Log(kLogVerbose, 0, L"%s: this is the %d time for user to input", fn, attempt);
            std::wstring folder = Field(unreachable->szDestPath), domain = Field(unreachable->szDomain),
                         user = Field(unreachable->szUserName), password = Field(unreachable->szPassword);
            if (!callback(&folder, &domain, &user, &password)) {
                log.Log(kLogInfo, 0, L"%s: user cancel to input information", fn);
                return kDriveRemote;
            }
            if (!domain.empty()) SetNetConnField(unreachable->szDomain, domain);
            if (!user.empty()) SetNetConnField(unreachable->szUserName, user);
            if (!password.empty()) SetNetConnField(unreachable->szPassword, password);
            std::fill(password.begin(), password.end(), L'\0');
            if (dev.TryToAccess(unreachable) == ERROR_SUCCESS) {
                log.Log(kLogInfo, 0, L"%s: Can access folder[%s] now", fn, unreachable->szDestPath);
                return finish();
            }
        }
        log.Log(kLogError, rc, L"%s: Fail to track all backup destinations, unaccessible folder may be %s", fn,
                unreachable->szDestPath);
        SetLastError(rc);
        return kDriveRemote;
    });
}

extern "C" DWORD QxGetSharedResource(const NET_CONN_INFO* dest, std::vector<std::wstring>& shares) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetSharedResource";
        CModuleLog log(L"CoreFuncs");
        DWORD rc = QxCheckDestAccess(dest, FALSE);
        if (rc) return rc;
        std::wstring remote = Field(dest->szDestPath);
        wchar_t comment[] = L"ZQ NET Connection";
        NETRESOURCEW res =
            NetDiskResource(remote.data(), RESOURCEDISPLAYTYPE_SHARE, RESOURCEUSAGE_CONNECTABLE, nullptr, comment);
        NetEnum e;
        rc = WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_DISK, RESOURCEUSAGE_CONNECTABLE, &res, &e.h);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to WNetOpenEnum", fn);
            return rc;
        }
        constexpr DWORD kBufferBytes = 16384;
        std::unique_ptr<uint64_t[]> buffer(new (std::nothrow) uint64_t[kBufferBytes / 8]());
        if (!buffer) {
            log.Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: Cannot allocate memory", fn);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        DWORD count = 0xFFFFFFFFu, size = kBufferBytes;
        rc = WNetEnumResourceW(e.h, &count, buffer.get(), &size);
        if (rc && rc != ERROR_MORE_DATA) {
            log.Log(kLogError, rc, L"%s: Fail to WNetEnumResource", fn);
            return rc;
        }
        const auto* records = reinterpret_cast<const NETRESOURCEW*>(buffer.get());
        for (DWORD i = 0; i < count && (i + 1) * sizeof(NETRESOURCEW) <= kBufferBytes; ++i) {
            if (records[i].lpRemoteName) shares.emplace_back(records[i].lpRemoteName);
        }
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxGetLocalDestVolPath(const std::wstring& dest, std::vector<std::wstring>& volumes) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetLocalDestVolPath";
        CModuleLog log(L"CoreFuncs");
        volumes.clear();
        CQorGlintDev dev;
        std::vector<std::wstring> folders;
        DWORD rc = dev.GetAllBackupDestinations(dest.c_str(), folders);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to GetAllBackupDestinations[%s]", fn, dest.c_str());
            return rc;
        }
        for (const std::wstring& folder : folders) {
            if (QxGetPathDriveType(folder.c_str()) != kDriveFixed) continue;
            std::wstring m;
            rc = plat::GetVolumePathName(folder, &m);
            if (rc) {
                log.Log(kLogError, rc, L"%s: Fail to GetVolumePathNameW[%s]", fn, folder.c_str());
                return rc;
            }
            if (m.empty() || m.back() != L'\\') m += L'\\';
            wchar_t name[MAX_PATH] = {};
            if (!GetVolumeNameForVolumeMountPointW(m.c_str(), name, MAX_PATH)) {
                rc = GetLastError();
                log.Log(kLogError, rc, L"%s: Fail to GetVolumeNameForVolumeMountPointW[%s]", fn, m.c_str());
                return rc;
            }
            volumes.emplace_back(name);
        }
        return ERROR_SUCCESS;
    });
}

extern "C" BOOL QxCheckDestContainBackup(const std::wstring& folder) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        CQorGlintDev dev;
        return dev.CheckDestContainBackup(folder.c_str());
    });
}

extern "C" DWORD QxReadDestinationSig(const wchar_t* folder, wchar_t* buffer, DWORD chars) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxReadDestinationSig";
        CModuleLog log(L"CoreFuncs");
        if (!folder || !*folder || !buffer || chars == 0) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: input parameter is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        CQorGlintDev dev;
        if (!dev.IsBackupDev(folder)) {
            const DWORD err = GetLastError();
            log.Log(kLogError, err, L"%s: Input folder[%s] is not a backup destination", fn, folder);
            return err;
        }
        std::wstring root = folder;
        TrimTrailingSlash(root);
        const std::wstring sig = root + L"\\BackupDev.sig";
        std::unique_ptr<CDevSigFile> file;
        DWORD rc = CDevSigFile::Open(sig, DevSigOpen::Read, &file);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to open[%s]", fn, sig.c_str());
            return rc;
        }
        QORGLINT_DEV_HEADER header{};
        rc = dev.ReadFileHeader(*file, &header);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to read file header from[%s]", fn, sig.c_str());
            return rc;
        }
        std::wstring text;
        GuidToWStr(header.destGuid, text);
        if (chars < text.size() + 1) return ERROR_INSUFFICIENT_BUFFER;
        std::wmemcpy(buffer, text.c_str(), text.size() + 1);
        return ERROR_SUCCESS;
    });
}

extern "C" BOOL IsCompressLevelChanged(const NET_CONN_INFO* dest, DWORD level) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        const wchar_t* fn = L"IsCompressLevelChanged";
        CModuleLog log(L"CoreFuncs");
        CQorGlintDev dev;
        if (ReachDestForCheck(log, fn, dest, dev) != 0) return FALSE;
        const std::wstring path = Field(dest->szDestPath);
        std::vector<std::wstring> folders;
        DWORD rc = dev.GetAllBackupDestinations(path.c_str(), folders);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to GetAllBackupDestinations[%s]", fn, path.c_str());
            SetLastError(rc);
            return FALSE;
        }
        std::wstring sessPath;
        for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
            if (dev.GetLargestBackupSessPath(*f, sessPath) == ERROR_SUCCESS) {
                log.Log(kLogInfo, 0, L"%s: Find latest session path %s", fn, sessPath.c_str());
                break;
            }
            log.Log(kLogVerbose, 0, L"%s: Fail to GetLargestBackupSessPath[%s]", fn, f->c_str());
            sessPath.clear();
        }
        if (sessPath.empty()) {
            log.Log(kLogInfo, 0, L"%s: Cannot find former backup, it is a new backup", fn);
            SetLastError(ERROR_SUCCESS);
            return FALSE;
        }
        const std::wstring info = plat::JoinPath(sessPath, L"BackupInfo.xml");
        BackupInfoRecord record;
        rc = ReadBackupInfoXml(info.c_str(), &record);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to ReadBackupInfoXml[%s]", fn, info.c_str());
            SetLastError(rc);
            return FALSE;
        }
        const std::wstring& text = record.BackupDetail.CompressType;
        log.Log(kLogInfo, 0, L"%s: The latest compress level is %s", fn, text.c_str());
        const DWORD latest = static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 10));
        SetLastError(ERROR_SUCCESS);
        if (latest == level) return FALSE;
        log.Log(kLogInfo, 0, L"%s: The latest compress level[%d] is different from current compress level[%d]", fn,
                latest, level);
        return TRUE;
    });
}
