#include "Destinations/VolumeChecks.h"

#include <memory>
#include <new>

#include "CoreFuncsMain.h"
#include "Destinations/NetChainConnections.h"
#include "Destinations/NetConnections.h"
#include "Disks.h"
#include "Errors.h"
#include "Files.h"
#include "HostFacts/VolumeMgr.h"
#include "HostServices/DriveTypes.h"
#include "HostServices/ProductSettings.h"
#include "Secret.h"
#include "ShareConnections.h"
#include "Text.h"
#include "VolumePaths.h"
#include "Volumes.h"

namespace {

constexpr DWORD kPathUnits = 260;

void AddBackslash(std::wstring& path) {
    if (path.empty() || (path.back() != L'\\' && path.back() != L'/')) path.push_back(L'\\');
}

// The volume GUID path (with its backslash) of the folder's volume, as the
// common steps of the two volume checks find it; empty after a logged failure.
std::wstring VolumeOfFolder(CModuleLog& log, const wchar_t* fn, const std::wstring& folder) {
    std::wstring mountPoint;
    DWORD rc = plat::GetVolumePathName(folder, &mountPoint);
    if (rc == ERROR_SUCCESS && mountPoint.size() + 1 > kPathUnits) rc = ERROR_FILENAME_EXCED_RANGE;
    if (rc != ERROR_SUCCESS) {
        if (folder.size() < 2 || folder[1] != L':') {
            log.Log(kLogError, rc, L"%s: Cannot get mount point for[%s]", fn, folder.c_str());
            return std::wstring();
        }
        mountPoint = std::wstring{folder[0], L':', L'\\'};
    }
    wchar_t volume[kPathUnits] = {};
    if (!GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), volume, kPathUnits)) {
        log.Log(kLogError, GetLastError(), L"%s: Cannot get volume GUID path for[%s]", fn, mountPoint.c_str());
        return std::wstring();
    }
    std::wstring answer = volume;
    AddBackslash(answer);
    return answer;
}

struct BootSystem {
    std::wstring folder, boot, system, volume;
    bool ok = false;
};

// Steps 1 to 5 of both checks.
BootSystem ClassifyFolder(CModuleLog& log, const wchar_t* fn, const wchar_t* folderArg) {
    BootSystem r;
    const std::wstring given = folderArg ? folderArg : L"";
    const UINT type = QxGetPathDriveType(given.c_str());
    if (type != DRIVE_NO_ROOT_DIR && type != DRIVE_FIXED) {
        log.Log(kLogInfo, 0, L"%s: Input folder[%s] is not on fixed disk", fn, given.c_str());
        return r;
    }
    r.folder = given;
    AddBackslash(r.folder);
    CSystemInfo system;
    system.GetBootVolumeGuid(r.boot);
    system.GetSystemPartitionVolume(r.system);
    if (!r.boot.empty()) AddBackslash(r.boot);
    if (!r.system.empty()) AddBackslash(r.system);
    log.Log(kLogVerbose, 0, L"%s: Boot volume is [%s]", fn, r.boot.c_str());
    log.Log(kLogVerbose, 0, L"%s: System volume is [%s]", fn, r.system.c_str());
    r.volume = VolumeOfFolder(log, fn, r.folder);
    r.ok = !r.volume.empty();
    return r;
}

bool SameVolume(const std::wstring& a, const std::wstring& b) { return !b.empty() && plat::EqualsNoCase(a, b); }

}  // namespace

int IsUefiRecoveryVol(const std::wstring& path, std::wstring& partitionName) {
    static const wchar_t* const fn = L"IsUefiRecoveryVol";
    CModuleLog& log = CfLog();
    std::wstring device = path;
    while (!device.empty() && device.back() == L'\\') device.pop_back();
    while (!device.empty() && device.back() == L'/') device.pop_back();
    log.Log(kLogInfo, 0, L"%s: Check whether[%s] is a UEFI recovery partition", fn, device.c_str());
    HANDLE handle = nullptr;
    DWORD rc = plat::OpenDevice(device, true, &handle);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogWarning, rc, L"%s: Cannot open[%s]", fn, device.c_str());
        return 0;
    }
    plat::PartitionStyle style = plat::PartitionStyle::Raw;
    plat::PartitionInfo info;
    rc = plat::GetVolumePartitionInfo(device, &style, &info);
    CloseHandle(handle);
    int result = 0;
    if (rc == ERROR_SUCCESS && style == plat::PartitionStyle::Gpt &&
        plat::EqualsNoCase(GuidToBracedWStr(info.gptType), kUefiRecoveryPartitionType)) {
        partitionName = info.gptName;
        result = 1;
    }
    log.Log(kLogInfo, rc, L"%s: [%s] is %s UEFI recovery partition", fn, device.c_str(), result ? L"a" : L"no");
    return result;
}

extern "C" DWORD QxCheckIsSysBootVolume(const wchar_t* folder) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 0, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxCheckIsSysBootVolume";
        CModuleLog& log = CfLog();
        const BootSystem r = ClassifyFolder(log, fn, folder);
        if (!r.ok) return 0;
        if (SameVolume(r.volume, r.boot)) {
            log.Log(kLogInfo, 0, L"%s: Input folder[%s] is on boot volume[%s]", fn, r.folder.c_str(), r.boot.c_str());
            return kErrDestOnBootVolume;
        }
        if (SameVolume(r.volume, r.system)) {
            log.Log(kLogInfo, 0, L"%s: Input folder[%s] is on System volume[%s]", fn, r.folder.c_str(),
                    r.system.c_str());
            return kErrDestOnSystemVolume;
        }
        return 0;
    });
}

extern "C" DWORD QxGetVolumeBootSystemType(const wchar_t* folder) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 0, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxGetVolumeBootSystemType";
        CModuleLog& log = CfLog();
        const BootSystem r = ClassifyFolder(log, fn, folder);
        if (!r.ok) return 0;
        DWORD bits = 0;
        if (SameVolume(r.volume, r.boot)) {
            bits |= kVolumeClassBoot;
            log.Log(kLogInfo, 0, L"%s: Input folder[%s] is on boot volume[%s]", fn, r.folder.c_str(), r.boot.c_str());
        }
        if (SameVolume(r.volume, r.system)) {
            bits |= kVolumeClassSystem;
            log.Log(kLogInfo, 0, L"%s: Input folder[%s] is on System volume[%s]", fn, r.folder.c_str(),
                    r.system.c_str());
        }
        if (bits == 0) {
            std::wstring name;
            if (IsUefiRecoveryVol(folder, name) == 1) {
                bits |= kVolumeClassUefiRecovery;
                log.Log(kLogInfo, 0, L"%s: Input folder[%s] is on UEFI recovery partition[%s]", fn, r.folder.c_str(),
                        name.c_str());
            }
        }
        return bits;
    });
}

extern "C" BOOL QxCheckDestAvailable(const NET_CONN_INFO* info) {
    return plat::GuardExport<BOOL>(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        static const wchar_t* const fn = L"QxCheckDestAvailable";
        CModuleLog& log = CfLog();
        if (!NetConnInfoGiven(log, fn, info)) return FALSE;
        const std::wstring path = NetConnField(info->szDestPath);
        const std::wstring user = NetConnField(info->szUserName);
        log.Log(kLogVerbose, 0, L"%s: Begin check [%s] with user[%s]", fn, path.c_str(), user.c_str());
        const DWORD attributes = GetFileAttributesW(path);
        const DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
        if (attributes != INVALID_FILE_ATTRIBUTES)
            log.Log(kLogVerbose, 0, L"%s: [%s] can be accessed", fn, path.c_str());
        else if (QxGetPathDriveType(path.c_str()) == DRIVE_REMOTE)
            log.Log(kLogVerbose, error, L"%s: Cannot access [%s]", fn, path.c_str());
        else
            log.Log(kLogVerbose, error, L"%s: Cannot access[%s]", fn, path.c_str());
        log.Log(kLogVerbose, 0, L"%s: End check[%s]", fn, path.c_str());
        SetLastError(error);
        return attributes != INVALID_FILE_ATTRIBUTES;
    });
}

extern "C" DWORD QxEnumNetworkShare(const NET_CONN_INFO* info, std::vector<std::wstring>& shares) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxEnumNetworkShare";
        CModuleLog& log = CfLog();
        if (!info) return ERROR_INVALID_PARAMETER;
        std::wstring server = NetRemoteNameOfFolder(NetConnField(info->szDestPath));
        const std::wstring user = NetConnField(info->szUserName);
        log.Log(kLogVerbose, 0, L"%s: Begin to enum[%s, %s]", fn, server.c_str(), user.c_str());
        shares.clear();
        const std::wstring account = JoinAccount(NetConnField(info->szDomain), user);
        std::wstring password = NetConnField(info->szPassword);
        DWORD rc = QxConnectRemoteSource(account.empty() ? nullptr : account.c_str(),
                                         password.empty() ? nullptr : password.c_str(), server.c_str());
        plat::WipeSecret(password.data(), password.size() * sizeof(wchar_t));
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"%s: Cannot connection to [%s, %s]", fn, server.c_str(), account.c_str());
            return rc;
        }
        NETRESOURCEW container = NetDiskResource(server.data(), RESOURCEDISPLAYTYPE_GENERIC, RESOURCEUSAGE_CONTAINER);
        HANDLE_NETENUM handle = nullptr;
        rc = WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_DISK,
                           RESOURCEUSAGE_CONNECTABLE | RESOURCEUSAGE_CONTAINER | RESOURCEUSAGE_ATTACHED, &container,
                           &handle);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"%s: Fail to WNetOpenEnum[%s]", fn, server.c_str());
            return rc;
        }
        std::unique_ptr<unsigned char[]> buffer = NewNetEnumBuffer(log, fn, handle);
        if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
        // More shares than one buffer holds are fetched by further calls, so
        // that the list is whole.
        for (;;) {
            DWORD count = 0xFFFFFFFFu, size = kNetEnumBufferBytes;
            rc = WNetEnumResourceW(handle, &count, buffer.get(), &size);
            if (rc != ERROR_SUCCESS && !(rc == ERROR_MORE_DATA && count > 0)) break;
            const auto* resources = reinterpret_cast<const NETRESOURCEW*>(buffer.get());
            for (DWORD i = 0; i < count; ++i) {
                const wchar_t* name = resources[i].lpRemoteName ? resources[i].lpRemoteName : L"";
                log.Log(kLogVerbose, 0, L"%s: Get share resource[%s]", fn, name);
                shares.emplace_back(name);
            }
            if (rc == ERROR_SUCCESS) break;
        }
        if (rc == ERROR_NO_MORE_ITEMS && !shares.empty()) rc = ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS)
            log.Log(kLogError, rc, L"%s: Fail to WNetEnumResource for[%s, %s]", fn, server.c_str(), account.c_str());
        WNetCloseEnum(handle);
        log.Log(kLogVerbose, rc, L"%s: End to enum", fn);
        return rc;
    });
}
