#include "Volumes/VolumePlumbing.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "Driver/DriverCalls.h"
#include "Driver/VirtualBus.h"
#include "Errors.h"
#include "KernelObjects.h"
#include "Module/MountLog.h"
#include "Module/SessionLocks.h"
#include "Text.h"
#include "Volumes.h"

namespace {

constexpr DWORD kUnrecognizedVolume = 1005;

std::wstring WithBackslash(std::wstring s) {
    if (s.empty() || (s.back() != L'\\' && s.back() != L'/')) s += L'\\';
    return s;
}

std::wstring Normalised(const std::wstring& path) {
    std::wstring p = path;
    for (wchar_t& c : p)
        if (c == L'/') c = L'\\';
    while (!p.empty() && p.back() == L'\\') p.pop_back();
    return p + L'\\';
}

int32_t ParseVolumeId(const wchar_t* text) {
    try {
        return static_cast<int32_t>(std::stol(std::wstring(text ? text : L"0")));
    } catch (...) {
        return 0;
    }
}

}  // namespace

bool ComparePaths(const std::wstring& a, const std::wstring& b) {
    return plat::CompareNoCase(Normalised(a), Normalised(b)) == 0;
}

DWORD SetMountPointByGuid(const std::wstring& mountPath, const GUID& volumeGuid, DWORD diskSignature) {
    (void)volumeGuid;
    DWORD rc = ERROR_INVALID_PARAMETER;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (attempt == 2) {
            std::error_code ignored;
            std::filesystem::create_directories(HostFolderOf(mountPath), ignored);
        }
        rc = BusMountVolume(diskSignature, mountPath);
        if (rc == ERROR_SUCCESS) {
            VdLog().Log(kLogInfo, 0, L"Success mounting to a point %s!", mountPath.c_str());
            break;
        }
        if (rc != ERROR_INVALID_PARAMETER && rc != ERROR_PATH_NOT_FOUND && rc != ERROR_FILE_NOT_FOUND) {
            VdLog().Log(kLogError, rc, L"Failed to mount volume mount point! From[%u] to [%s], Error[%d]",
                        diskSignature, mountPath.c_str(), rc);
            return rc;
        }
    }
    return rc;
}

DWORD SetMountPointByGuidInThread(const std::wstring& mountPath, const GUID& volumeGuid, DWORD diskSignature) {
    DWORD rc = SetMountPointByGuid(mountPath, volumeGuid, diskSignature);
    if (rc == ERROR_SUCCESS) return rc;
    DWORD again = static_cast<DWORD>(-1);
    std::thread retry([&] { again = SetMountPointByGuid(mountPath, volumeGuid, diskSignature); });
    retry.join();
    return again;
}

namespace Driver {

DWORD Mount2MP(const std::wstring& mountPath, DWORD diskSignature) {
    VdLog().Log(kLogDetail, 0, L"Driver::Mount2MP begin");
    VdLog().Log(kLogInfo, 0, L"Mounting Point On Path %s Signature[%8x]\n", mountPath.c_str(), diskSignature);
    const DWORD rc = BusMountVolume(diskSignature, mountPath);
    if (rc == ERROR_SUCCESS)
        VdLog().Log(kLogInfo, 0, L"Success mounting to a point!");
    else
        VdLog().Log(kLogError, rc, L"Failed to mount point! Error[%d]", rc);
    VdLog().Log(kLogDetail, 0, L"Driver::Mount2MP end");
    return rc;
}

DWORD GetVolumeMps(const std::wstring& volumeName, std::vector<std::wstring>* paths) {
    VdLog().Log(kLogDetail, 0, L"Driver::GetVolumeMps begin");
    const std::wstring name = WithBackslash(volumeName);
    VdLog().Log(kLogDetail, 0, L"strVolName is %s", name.c_str());
    std::vector<std::wstring> found;
    if (DWORD rc = plat::ListVolumeMountPoints(name, &found)) {
        VdLog().Log(kLogWarning, rc, L"GetVolumePathNamesForVolumeName failed with %d.", rc);
        VdLog().Log(kLogWarning, rc, L"Driver::GetVolumeMps failed with %d.", rc);
    }
    for (auto& p : found) paths->push_back(std::move(p));
    VdLog().Log(kLogDetail, 0, L"Driver::GetVolumeMps end");
    return ERROR_SUCCESS;
}

}  // namespace Driver

DWORD IsValidMountedVolume(const std::wstring& mountPath) {
    const std::string folder = HostFolderOf(mountPath);
    for (int round = 0; round < 100; ++round) {
        std::error_code ec;
        if (!folder.empty() && BusVolumeMountedAt(folder)) {
            if (!std::filesystem::is_empty(folder, ec) && !ec) return 1;
            VdLog().Log(kLogInfo, 0, L"There is no any file or folder under %s", mountPath.c_str());
            return 1;
        }
        VdLog().Log(kLogWarning, kUnrecognizedVolume, L"No file system in volume %s", mountPath.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    SetLastError(kUnrecognizedVolume);
    return 0;
}

DWORD SkipVolumeFromBli(const std::wstring& volumePath) {
    // No block-level change filter watches volumes on this host: nothing to skip.
    (void)volumePath;
    return ERROR_SUCCESS;
}

DWORD QueryAutoMount() { return 0; }

bool SetAutoMount(DWORD state) {
    (void)state;
    return true;
}

DWORD DeleteMountPoint(DWORD diskSignature, const std::wstring& mountPath) {
    return BusUnmountVolume(diskSignature, mountPath);
}

void SignalDismountEvent(const wchar_t* volumeId) {
    std::unique_ptr<plat::NamedEvent> event;
    const std::wstring name = L"Global\\" + std::wstring(volumeId ? volumeId : L"").substr(0, 248);
    if (DWORD rc = plat::NamedEvent::Open(name, &event)) {
        VdLog().Log(kLogDetail, rc, L"Failed to OpenEvent(%s):%d", name.c_str(), rc);
        return;
    }
    event->Set();
}

DWORD DismountVolume(const wchar_t* volumeId) {
    VdLog().Log(kLogInfo, 0, L"************************Start of Dismount a Virtual Disk************************");
    VdLog().Log(kLogInfo, 0, L"VDDismount begin");
    VdLog().Log(kLogInfo, 0, L"VDDismount param:pszVolumeID:%s", volumeId ? volumeId : L"");
    const auto signature = static_cast<DWORD>(ParseVolumeId(volumeId));
    std::vector<VDBusDiskEntry> entries;
    if (DWORD listed = Driver::GetDiskList(&entries)) {
        VdLog().Log(kLogError, listed, L"Fail to call GetDiskList. Errorcode is %d", listed);
    } else {
        for (const VDBusDiskEntry& e : entries) {
            if (e.dwDiskSignature != signature) continue;
            const std::wstring mountName = plat::FromU16Field(e.szMountName, 260);
            if (mountName.empty()) {
                VdLog().Log(kLogWarning, 0, L"pVolList[i].szMountName is \"\"");
                continue;
            }
            wchar_t volumeName[128] = {};
            const std::wstring host = plat::FromUtf8(HostFolderOf(mountName));
            if (GetVolumeNameForVolumeMountPointW(WithBackslash(host).c_str(), volumeName, 128))
                VdLog().Log(kLogInfo, 0, L"Volume Name %s", volumeName);
            else
                VdLog().Log(kLogWarning, GetLastError(), L"GetVolumeNameForVolumeMountPoint failed with %d",
                            GetLastError());
            if (DWORD deleted = DeleteMountPoint(signature, mountName))
                VdLog().Log(kLogError, deleted, L"DeleteVolumeMountPoint failed with %d", deleted);
            else
                VdLog().Log(kLogInfo, 0, L"Delete mount point %s", mountName.c_str());
        }
    }
    const DWORD rc = DismountImageFile(signature);
    if (rc == ERROR_SUCCESS)
        VdLog().Log(kLogInfo, 0, L"Dismount device:%s.", volumeId ? volumeId : L"");
    else
        VdLog().Log(kLogError, rc, L"DismountImageFile failed with %d", rc);
    // The session stays locked while its disk is still plugged in: a merge or
    // purge must not take the files from under a mounted volume.
    if (rc == ERROR_SUCCESS) UnLockSession(signature);
    if (rc != ERROR_SUCCESS)
        VdLog().Log(kLogError, rc, L"VDDismount failed with %d", rc);
    else
        SignalDismountEvent(volumeId);
    VdLog().Log(kLogInfo, 0, L"VDDismount end");
    VdLog().Log(kLogInfo, 0, L"************************End of Dismount a Virtual Disk**************************");
    VdLog().Log(kLogInfo, 0, L"");
    return rc;
}
