// The space figures of a destination's volume: total and free bytes, the
// sizes of the backups of every destination folder on the same volume, and
// the session a running backup writes.
#include <memory>

#include "CoreFuncsDestinations.h"
#include "CoreFuncsHostServices.h"
#include "CoreFuncsRecords.h"
#include "CoreFuncsSessions.h"
#include "Destinations/DestinationReach.h"
#include "Errors.h"
#include "Files.h"
#include "LogLevels.h"
#include "Registry.h"
#include "RestPoints/RestPoint.h"
#include "ShareConnections.h"
#include "Summary/BackupSumm.h"
#include "Text.h"
#include "VolumePaths.h"
#include "Volumes.h"

namespace coreapi {

namespace {

const std::wstring kBackupDllKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\QxBackupDll";

bool EndsWithSeparator(const std::wstring& s) { return !s.empty() && (s.back() == L'\\' || s.back() == L'/'); }

int KindOf(const std::wstring& kind) {
    const std::wstring k = plat::ToUpper(kind);
    return k == L"FULL" ? 0 : k == L"INCREMENTAL" ? 1 : k == L"RESYNC" ? 2 : -1;
}

}  // namespace

DWORD CBackupSummEx::GetBackupDevInfo(const NET_CONN_INFO* info, BackupDevInfo& space) {
    const wchar_t* fn = L"CBackupSummEx::GetBackupDevInfo";
    std::wstring path;
    if (info) {
        path = NetConnField(info->szDestPath);
        if (const DWORD rc = ReachDestination(log_, fn, info)) return rc;
    } else {
        log_.Log(kLogVerbose, ERROR_INVALID_PARAMETER,
                 L"%s: Input pointer to NET_CONN_INFO is null, use default folder[%s]", fn, destination_.c_str());
    }
    return GetBackupDevInfo(path, space);
}

DWORD CBackupSummEx::GetBackupDevInfo(const std::wstring& destination, BackupDevInfo& space) {
    const wchar_t* fn = L"CBackupSummEx::GetBackupDevInfo";
    std::wstring dest = destination.empty() ? destination_ : destination;
    if (dest.empty()) {
        log_.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Cannot get destination path", fn);
        return ERROR_INVALID_PARAMETER;
    }
    if (dest.back() != L'\\') dest += L'\\';
    uint64_t callerFree = 0, total = 0;
    if (const DWORD rc = plat::Fs().GetDiskSpace(dest, &callerFree, &total)) {
        log_.Log(kLogError, rc, L"%s: Fail to GetDiskFreeSpace[%s]", fn, dest.c_str());
        return rc;
    }
    log_.Log(kLogVerbose, 0, L"%s: Dest[%s] total size is %I64d, free size is %I64d, user free is %I64d", fn,
             dest.c_str(), static_cast<long long>(total), static_cast<long long>(callerFree),
             static_cast<long long>(callerFree));
    space.totalSize = std::to_wstring(total);
    space.freeSize = std::to_wstring(callerFree);

    std::vector<std::wstring> folders;
    (void)GetBakDestOnSameVol(dest, folders);
    std::vector<RestPointDay> days;
    GetRestPointsFromDests(folders, days);
    int64_t sums[3] = {0, 0, 0};
    int64_t catalog = 0;
    for (const auto& day : days)
        for (const auto& p : day.points) {
            if (p.status == kDamagedSessionStatus) continue;
            const int kind = KindOf(p.backupKind);
            if (kind >= 0) sums[kind] = SaturatingAdd(sums[kind], LeadingI64(p.dataSize));
            catalog = SaturatingAdd(catalog, LeadingI64(p.catalogSize));
        }
    uint32_t method = 0;
    uint64_t sessionBytes = 0, catalogBytes = 0;
    if (GetActiveBackupDataSize(dest, &method, &sessionBytes, &catalogBytes) == 0) {
        const auto clamp = [](uint64_t v) { return v > INT64_MAX ? INT64_MAX : static_cast<int64_t>(v); };
        if (method < 3) sums[method] = SaturatingAdd(sums[method], clamp(sessionBytes));
        catalog = SaturatingAdd(catalog, clamp(catalogBytes));
    }
    space.fullSize = std::to_wstring(sums[0]);
    space.incrementalSize = std::to_wstring(sums[1]);
    space.resyncSize = std::to_wstring(sums[2]);
    space.catalogSize = std::to_wstring(catalog);
    log_.Log(kLogVerbose, 0,
             L"%s: Dest[%s] full backup size[%s], inc backup size[%s], resync size[%s], catalog size[%s]", fn,
             dest.c_str(), space.fullSize.c_str(), space.incrementalSize.c_str(), space.resyncSize.c_str(),
             space.catalogSize.c_str());
    return 0;
}

DWORD CBackupSummEx::GetActiveBackupDataSize(const std::wstring& destination, uint32_t* jobMethod,
                                             uint64_t* sessionSize, uint64_t* catalogSize) {
    const wchar_t* fn = L"CBackupSummEx::GetActiveBackupDataSize";
    if (!jobMethod || !sessionSize || !catalogSize) return ERROR_INVALID_PARAMETER;
    std::wstring dest = destination;
    if (dest.size() >= 2) {
        if (dest.back() == L'\\')
            dest.pop_back();
        else if (dest.find(L'\\') == std::wstring::npos && dest.back() == L'/')
            dest.pop_back();
    }
    *jobMethod = 0;
    *sessionSize = *catalogSize = 0;
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kBackupDllKey, KEY_READ) != ERROR_SUCCESS) {
        log_.Log(kLogVerbose, ERROR_NO_MORE_ITEMS, L"%s: Cannot open[%s] to read", fn, kBackupDllKey.c_str());
        return ERROR_NO_MORE_ITEMS;
    }
    DWORD result = 0;
    DWORD session = 0;
    if (plat::RegGetDword(key.get(), L"SessionNumberActiveJobCrashed", &session) != ERROR_SUCCESS || session == 0) {
        log_.Log(kLogVerbose, ERROR_NO_MORE_ITEMS, L"%s: Session number is %d", fn, session);
        result = ERROR_NO_MORE_ITEMS;
    } else if (const LSTATUS rc = plat::RegGetDword(key.get(), L"ActiveJobMethod", jobMethod); rc != ERROR_SUCCESS) {
        log_.Log(kLogVerbose, static_cast<DWORD>(rc), L"%s: Cannot get Job method for Session[%d]", fn, session);
        result = static_cast<DWORD>(rc);
    } else {
        const std::wstring name = plat::Format(L"S%010u", session);
        (void)QxGetFileSize((dest + L"\\VStore\\" + name).c_str(), sessionSize);
        (void)QxGetFileSize((dest + L"\\Catalog\\" + name).c_str(), catalogSize);
    }
    log_.Log(kLogVerbose, result, L"%s: JobMethod[%d], Session size[%I64d], Catalog size[%I64d]", fn, *jobMethod,
             static_cast<long long>(*sessionSize), static_cast<long long>(*catalogSize));
    return result;
}

DWORD CBackupSummEx::GetBakDestRootPath(const std::wstring& path, std::wstring& identity) {
    const wchar_t* fn = L"CBackupSummEx::GetBakDestRootPath";
    identity.clear();
    const std::wstring withSep = path.empty() || path.back() == L'\\' ? path : path + L"\\";
    const UINT type = ::GetDriveTypeW(withSep.c_str());
    std::wstring volumePath;
    if (type == DRIVE_REMOTE) {
        if (const DWORD rc = plat::GetVolumePathName(path, &volumePath)) {
            log_.Log(kLogError, rc, L"%s: Cannot get mount point for dest[%s]", fn, path.c_str());
            return rc;
        }
        if (volumePath.find(L':') == std::wstring::npos) {
            identity = volumePath;
            return 0;
        }
        if (EndsWithSeparator(volumePath)) volumePath.pop_back();
        wchar_t remote[260] = {};
        DWORD length = 260;
        if (const DWORD rc = ::WNetGetConnectionW(volumePath.c_str(), remote, &length)) {
            log_.Log(kLogError, rc, L"%s: Fail to get remote shared path for [%s]", fn, volumePath.c_str());
            return rc;
        }
        identity = remote;
        return 0;
    }
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE) {
        log_.Log(kLogVerbose, ERROR_INVALID_PARAMETER, L"%s: Drive type for input path[%s] is %d", fn, path.c_str(),
                 type);
        return ERROR_INVALID_PARAMETER;
    }
    if (const DWORD rc = plat::GetVolumePathName(path, &volumePath)) {
        log_.Log(kLogVerbose, rc, L"%s: Fail to GetVolumePathNameW[%s]", fn, path.c_str());
        identity = path;
        return 0;
    }
    if (!EndsWithSeparator(volumePath)) volumePath += L'\\';
    wchar_t volume[260] = {};
    if (!::GetVolumeNameForVolumeMountPointW(volumePath.c_str(), volume, 260)) {
        log_.Log(kLogVerbose, GetLastError(), L"%s: Fail to GetVolumeNameForVolumeMountPointW[%s]", fn,
                 volumePath.c_str());
        identity = path;
        return 0;
    }
    identity = volume;
    return 0;
}

DWORD CBackupSummEx::GetBakDestOnSameVol(const std::wstring& destination, std::vector<std::wstring>& folders) {
    const wchar_t* fn = L"CBackupSummEx::GetBakDestOnSameVol";
    IQorGlintDev* dev = nullptr;
    if (const DWORD rc = CreateIQorGlintDev(&dev)) {
        log_.Log(kLogError, rc, L"%s: Fail to CreateIQorGlintDev", fn);
        return rc;
    }
    // The chain is asked for the folder without a final separator, as its links name it.
    std::wstring folderOnly = destination;
    if (folderOnly.size() > 1 && EndsWithSeparator(folderOnly)) folderOnly.pop_back();
    std::vector<std::wstring> chain;
    const DWORD chainRc = dev->GetAllBackupDestinationsEx(folderOnly.c_str(), chain);
    dev->Release();
    if (chain.empty()) {
        log_.Log(kLogError, chainRc, L"%s: Fail to get backup destination chain from [%s]", fn, destination.c_str());
        folders.push_back(destination);
        return chainRc;
    }
    std::wstring root;
    if (const DWORD rc = GetBakDestRootPath(destination, root)) {
        log_.Log(kLogError, rc, L"%s: Fail to get root path for [%s]", fn, destination.c_str());
        return rc;
    }
    const std::wstring withSep = EndsWithSeparator(destination) ? destination : destination + L"\\";
    const bool remote = ::GetDriveTypeW(withSep.c_str()) == DRIVE_REMOTE;
    if (!EndsWithSeparator(root)) root += L'\\';
    for (const std::wstring& folder : chain) {
        std::wstring other;
        if (const DWORD rc = GetBakDestRootPath(folder, other)) {
            log_.Log(kLogError, rc, L"%s: Fail to get root path for [%s]", fn, folder.c_str());
            continue;
        }
        if (!EndsWithSeparator(other)) other += L'\\';
        const bool same = remote ? (root.find(other) != std::wstring::npos || other.find(root) != std::wstring::npos)
                                 : plat::ToUpper(root) == plat::ToUpper(other);
        if (same) folders.push_back(folder);
    }
    return 0;
}

DWORD CBackupSummEx::GetRestPointsFromDests(const std::vector<std::wstring>& folders, std::vector<RestPointDay>& days) {
    const wchar_t* fn = L"CBackupSummEx::GetRestPointsFromDests";
    for (const std::wstring& folder : folders) {
        BackupInfoDb tree;
        if (const DWORD rc = QxGetSpecBackupInfoDB(folder, tree)) {
            log_.Log(kLogError, rc, L"%s: Fail to get backup infoDb from[%s]", fn, folder.c_str());
            continue;
        }
        // Each folder's sessions are checked below that folder.
        std::vector<RestPointDay> own;
        InfoDb2RestPoints(tree, own);
        MarkDamagedSessions(log_, folder, folder, own);
        days.insert(days.end(), own.begin(), own.end());
    }
    return 0;
}

}  // namespace coreapi
