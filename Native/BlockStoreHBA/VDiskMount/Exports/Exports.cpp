// The six exports: thin shells that hold the mount mutex, log, and turn any
// exception into a code.
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "Driver/DriverCalls.h"
#include "Driver/VirtualBus.h"
#include "Errors.h"
#include "Module/MountLog.h"
#include "Module/MountMutex.h"
#include "Module/MountSettings.h"
#include "Mount/MountWorker.h"
#include "Text.h"
#include "VDiskMount.h"
#include "VolumePaths.h"
#include "Volumes/VolumePlumbing.h"

namespace {

constexpr size_t kResultChars = 520;

std::wstring WithBackslash(std::wstring s) {
    if (s.empty() || s.back() != L'\\') s += L'\\';
    return s;
}

bool StartsWithNoCase(const std::wstring& s, const wchar_t* prefix) {
    const std::wstring_view head(prefix);
    return s.size() >= head.size() && plat::CompareNoCase(std::wstring_view(s).substr(0, head.size()), head) == 0;
}

// The entry's session folder back in Win32 form.
std::wstring Win32Folder(const std::wstring& nt) {
    if (StartsWithNoCase(nt, L"\\??\\unc")) return L"\\" + nt.substr(7);
    if (StartsWithNoCase(nt, L"\\??\\")) return nt.substr(4);
    return nt;
}

void CopyOut(wchar_t* buffer, const std::wstring& text) {
    if (!buffer) return;
    const size_t n = std::min(text.size(), kResultChars - 1);
    std::wmemcpy(buffer, text.data(), n);
    buffer[n] = 0;
}

// A text the search names: ERROR_INVALID_PARAMETER after the line when it
// is null or empty (field: its name in the line).
DWORD CheckSearchText(const wchar_t* text, const wchar_t* field) {
    if (!text) {
        VdLog().Log(kLogError, ERROR_INVALID_PARAMETER, L"pSearch->%s is 0", field);
        return ERROR_INVALID_PARAMETER;
    }
    if (!text[0]) {
        VdLog().Log(kLogError, ERROR_INVALID_PARAMETER, L"pSearch->%s is \"\"", field);
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

}  // namespace

namespace Driver {

DWORD QueryDisk(const VDMountSearch* search, VDMountResult* result) {
    auto& log = VdLog();
    log.Log(kLogDetail, 0, L"Driver::QueryDisk begin");
    std::vector<VDBusDiskEntry> entries;
    if (DWORD rc = GetDiskList(&entries)) {
        log.Log(kLogError, rc, L"Fail to call GetDiskList. Errorcode is %d", rc);
        return rc;
    }
    std::vector<const VDBusDiskEntry*> kept;
    for (const VDBusDiskEntry& e : entries) {
        const std::wstring folder = plat::FromU16Field(e.lpSessionFolder, 514);
        const std::wstring volume = plat::FromU16Field(e.szVolumeName, 260);
        const std::wstring mount = plat::FromU16Field(e.szMountName, 260);
        if (search->dwFlags & VDSEARCH_SESSION_FOLDER) {
            if (DWORD rc = CheckSearchText(search->SessionFolder, L"SessionFolder")) return rc;
            if (folder.empty()) {
                log.Log(kLogWarning, 0, L"pVolList[i].lpSessionFolder is \"\"");
                continue;
            }
            const std::wstring wanted = WithBackslash(search->SessionFolder);
            const std::wstring have = WithBackslash(folder);
            const bool unc =
                have.find(L"\\??\\UNC") != std::wstring::npos || have.find(L"\\??\\unc") != std::wstring::npos;
            const std::wstring compared = unc ? L"\\\\" + have.substr(std::min<size_t>(8, have.size()))
                                              : have.substr(std::min<size_t>(4, have.size()));
            if (plat::CompareNoCase(wanted, compared) != 0) continue;
        }
        if (search->dwFlags & VDSEARCH_VOLUME_NAME) {
            if (!search->VolumeName) {
                log.Log(kLogError, ERROR_INVALID_PARAMETER, L"pSearch->VolumeName is 0");
                return ERROR_INVALID_PARAMETER;
            }
            if (plat::CompareNoCase(search->VolumeName, volume) != 0) continue;
        }
        if (search->dwFlags & VDSEARCH_MOUNT_NAME) {
            if (DWORD rc = CheckSearchText(search->MountName, L"MountName")) return rc;
            if (mount.empty()) {
                log.Log(kLogWarning, 0, L"pVolList[i].szMountName is \"\"");
                continue;
            }
            if (plat::CompareNoCase(WithBackslash(search->MountName), WithBackslash(mount)) != 0) continue;
        }
        if ((search->dwFlags & VDSEARCH_VOLUME_ID) && e.dwDiskSignature != search->dwVolumeId) continue;
        kept.push_back(&e);
    }
    const DWORD provided = result->dwCount;
    result->dwCount = static_cast<DWORD>(kept.size());
    DWORD rc = ERROR_SUCCESS;
    if (provided >= kept.size()) {
        for (size_t i = 0; i < kept.size(); ++i) {
            VDMountResultEntry& out = result->pDiskList[i];
            CopyOut(out.SessionFolder, Win32Folder(plat::FromU16Field(kept[i]->lpSessionFolder, 514)));
            CopyOut(out.VolumeName, plat::FromU16Field(kept[i]->szVolumeName, 260));
            CopyOut(out.MountName, plat::FromU16Field(kept[i]->szMountName, 260));
            out.dwVolumeId = kept[i]->dwDiskSignature;
        }
    } else {
        log.Log(kLogWarning, ERROR_FILE_NOT_FOUND, L"pResult->pDiskList is too smaill, requre size %d, provide size %d",
                static_cast<DWORD>(kept.size()), provided);
        rc = ERROR_FILE_NOT_FOUND;
    }
    log.Log(kLogDetail, 0, L"Driver::QueryDisk end");
    return rc;
}

}  // namespace Driver

extern "C" {

DWORD VDMountEx2(const VDMountConn* pConn, const wchar_t* VolumeName, const wchar_t* pszMountName, wchar_t* pszVolumeID,
                 DWORD dwVolumeIDSize, BYTE ReadOnly, const VDMountSponsor* pSponsor) {
    return plat::GuardCode(kVDiskMountExports, [&]() -> DWORD {
        auto& log = VdLog();
        log.Log(kLogInfo, 0, L"VDMountEx2 begin");
        if (!pConn) return ERROR_INVALID_PARAMETER;
        log.Log(kLogInfo, 0,
                L"VDMountEx2 param:pszRootFolder:%s, UserName:%s, dwSessNo:%d,VolumeName:%s,\t\t\t\t\t\t   "
                L"pszMountName:%s,ReadOnly:%d",
                pConn->pszRootFolder ? pConn->pszRootFolder : L"", pConn->UserName ? pConn->UserName : L"",
                pConn->dwSessNo, VolumeName ? VolumeName : L"", pszMountName ? pszMountName : L"", ReadOnly);
        MountMutexHold hold;
        const std::wstring local = GetLocalPathViaUncpath(pConn->pszRootFolder);
        const wchar_t* root = local.empty() ? pConn->pszRootFolder : local.c_str();
        const DWORD rc = VDMountInternal(root, pConn->UserName, pConn->Password, pConn->dwSessNo, pConn->pSessionKey,
                                         VolumeName, ReadOnly, pSponsor, pszMountName, pszVolumeID, dwVolumeIDSize);
        log.Log(kLogInfo, 0, L"VDMountEx2 end");
        return rc;
    });
}

DWORD VDMountEx(const wchar_t* pszRootFolder, const wchar_t* UserName, const wchar_t* Password, DWORD dwSessNo,
                const wchar_t* VolumeName, const wchar_t* pszMountName, wchar_t* pszVolumeID, DWORD dwVolumeIDSize,
                BYTE ReadOnly) {
    return plat::GuardCode(kVDiskMountExports, [&]() -> DWORD {
        VdLog().Log(kLogInfo, 0, L"VDMountEx begin");
        const VDMountConn conn{pszRootFolder, UserName, Password, dwSessNo, nullptr};
        const DWORD rc = VDMountEx2(&conn, VolumeName, pszMountName, pszVolumeID, dwVolumeIDSize, ReadOnly, nullptr);
        VdLog().Log(kLogInfo, 0, L"VDMountEx end");
        return rc;
    });
}

DWORD VDMount(const wchar_t* pszRootFolder, DWORD dwSessNo, const wchar_t* VolumeName, const wchar_t* pszMountName,
              wchar_t* pszVolumeID, DWORD dwVolumeIDSize, BYTE ReadOnly) {
    return plat::GuardCode(kVDiskMountExports, [&]() -> DWORD {
        VdLog().Log(kLogInfo, 0, L"VDMount begin");
        const DWORD rc = VDMountEx(pszRootFolder, nullptr, nullptr, dwSessNo, VolumeName, pszMountName, pszVolumeID,
                                   dwVolumeIDSize, ReadOnly);
        VdLog().Log(kLogInfo, 0, L"VDMount end");
        return rc;
    });
}

DWORD VDDismount(const wchar_t* pszVolumeID) {
    return plat::GuardCode(kVDiskMountExports, [&]() -> DWORD {
        MountMutexHold hold;
        return DismountVolume(pszVolumeID);
    });
}

DWORD VDQueryMntPoint(const VDMountSearch* pSearch, VDMountResult* pResult) {
    return plat::GuardCode(kVDiskMountExports, [&]() -> DWORD {
        MountMutexHold hold;
        if (!pSearch || !pResult) return ERROR_INVALID_PARAMETER;
        const DWORD provided = pResult->dwCount;
        VdLog().Log(kLogDetail, 0, L"VDQueryMntPoint begin");
        const DWORD rc = Driver::QueryDisk(pSearch, pResult);
        VdLog().Log(kLogDetail, 0, L"VDQueryMntPoint end");
        if (rc != ERROR_SUCCESS && !(rc == ERROR_FILE_NOT_FOUND && provided == 0))
            VdLog().Log(kLogError, rc, L"VDQueryMntPoint failed with %d", rc);
        return rc;
    });
}

DWORD VDIsVirtualDisk(const wchar_t* pVolName, DWORD* pDiskType) {
    return plat::GuardCode(kVDiskMountExports, [&]() -> DWORD {
        MountMutexHold hold;
        auto& log = VdLog();
        log.Log(kLogDetail, 0, L"VDIsVirtualDisk begin");
        if (!pVolName || !pDiskType) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"Passs invalid paramter to VDIsVirtualDisk");
            return ERROR_INVALID_PARAMETER;
        }
        std::wstring name = pVolName;
        if (!name.empty() && name.back() == L'\\') name.pop_back();
        std::vector<std::wstring> paths;
        Driver::GetVolumeMps(name, &paths);
        DWORD rc = ERROR_SUCCESS;
        bool found = false;
        if (!paths.empty()) {
            std::vector<VDBusDiskEntry> entries;
            if ((rc = Driver::GetDiskList(&entries))) {
                log.Log(kLogError, rc, L"Fail to call GetDiskList. Errorcode is %d", rc);
                return rc;
            }
            for (const VDBusDiskEntry& e : entries) {
                const std::wstring mount = plat::FromUtf8(HostFolderOf(plat::FromU16Field(e.szMountName, 260)));
                for (const std::wstring& p : paths)
                    if (!found && !mount.empty() && ComparePaths(p, mount)) found = true;
            }
            if (found) {
                *pDiskType = VDDISK_VIRTUAL;
                log.Log(kLogInfo, 0, L"VDIsVirtualDisk: Found Virtual Disk.");
            }
        }
        if (!found) {
            *pDiskType = VDDISK_NEITHER;
            std::vector<std::wstring> volumes;
            rc = plat::ListVolumeGuidPaths(&volumes);
            if (rc == ERROR_NO_MORE_FILES) rc = ERROR_SUCCESS;
            if (rc) {
                log.Log(kLogError, rc, L"Fail to call FindFirstVolume. Errorcode is %d", rc);
                return rc;
            }
            const std::wstring given = name.size() > 4 ? name.substr(4) : name;
            for (std::wstring v : volumes) {
                if (!v.empty() && v.back() == L'\\') v.pop_back();
                if (v.size() > 4 && plat::CompareNoCase(v.substr(4), given) == 0) {
                    *pDiskType = VDDISK_PHYSICAL;
                    log.Log(kLogInfo, 0, L"VDIsVirtualDisk: Found Physical Disk.");
                    break;
                }
            }
        }
        log.Log(kLogDetail, 0, L"VDIsVirtualDisk: pDiskType is %d", *pDiskType);
        log.Log(kLogDetail, 0, L"VDIsVirtualDisk end with %d", rc);
        return rc;
    });
}

}  // extern "C"
